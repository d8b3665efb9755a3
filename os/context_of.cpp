#include "os/context_of.h"

namespace os::detail {

bool thread_context(void* thread, ThreadRegisters& out) noexcept {
  return system_thread_context(thread, out);
}

}  // namespace os::detail
