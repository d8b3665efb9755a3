/*
 * Uses the executable's module handle, which is its load address.
 */
#include "os/module.h"

#include <windows.h>

namespace os {

const void* main_module_base() noexcept {
  return GetModuleHandleW(nullptr);
}

}  // namespace os
