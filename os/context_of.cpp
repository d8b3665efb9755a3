#include "os/context_of.h"

#include <windows.h>

namespace os::detail {

bool thread_context(void* thread, std::uint64_t& ip, std::uint64_t& sp) noexcept {
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(thread, &context) == 0) return false;
  ip = context.Rip;
  sp = context.Rsp;
  return true;
}

}  // namespace os::detail
