/*
 * Forwards to the system's read; ip and sp change only on success.
 */
#include "os/context_of.h"

namespace os::detail {

bool thread_context(void* thread, std::uint64_t& ip, std::uint64_t& sp) noexcept {
  return system_thread_context(thread, ip, sp);
}

}  // namespace os::detail
