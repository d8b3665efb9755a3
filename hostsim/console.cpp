/*
 * Formats a printf-style line of whatever length and emits it as console output, answering its
 * length, or 0 on failure.
 */
#include "hostsim/console.h"

#include <cstdio>

#include "hostsim/entries.h"
#include "hostsim/output.h"

namespace hostsim {

std::string format_console_line(const char* format, va_list args) {
  char small[512];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return {};
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    return std::string(small, static_cast<std::size_t>(n));
  }
  // vsnprintf also writes a NUL: 600 characters need 601 bytes.
  std::string line(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, again);
  va_end(again);
  line.resize(static_cast<std::size_t>(n));
  return line;
}

extern "C" int hostsim_console_write(int /*type*/, const char* format, va_list args) {
  if (format == nullptr) return 0;
  std::string line;
  try {
    line = format_console_line(format, args);
  } catch (...) {
    return 0;
  }
  emit_line("console", line);
  return static_cast<int>(line.size());
}

}  // namespace hostsim
