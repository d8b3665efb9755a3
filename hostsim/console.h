// The console writer behind log_info: formats a line and writes it as a
// "console" output line.
#pragma once

#include <cstdarg>
#include <string>

namespace hostsim {

/// Formats `format` with `args` as vsnprintf does, whatever the length.
std::string format_console_line(const char* format, va_list args);

}  // namespace hostsim
