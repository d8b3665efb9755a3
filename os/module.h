// The process's main executable module.
#pragma once

namespace os {

/// Where the process's main executable image starts in memory.
const void* main_module_base() noexcept;

}  // namespace os
