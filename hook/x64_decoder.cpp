#include "hook/x64_decoder.h"

namespace hook {

DecodeStatus decode(const std::uint8_t*, std::size_t, std::uint64_t, Instruction& out) noexcept {
  out = Instruction{};
  return DecodeStatus::invalid;
}

}  // namespace hook
