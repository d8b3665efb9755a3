#include "hook/trampoline.h"

namespace hook {

BuildStatus build_trampoline(const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t,
                             Trampoline& out) noexcept {
  out = Trampoline{};
  return BuildStatus::unsupported;
}

}  // namespace hook
