#include "modfix/host_log.h"

#include <charconv>

#include "modfix/plugin_state.h"

namespace modfix {

void log_to_host(std::int32_t type, const char* text) noexcept {
  const scs_log_t log = g_plugin_state.host_log;
  if (log == nullptr) return;
  try {
    log(type, text);
  } catch (...) {
    // The host's own failure; the plugin's work goes on without the line.
  }
}

LogLine& LogLine::append(const char* text) noexcept {
  while (length_ < kCapacity - 1 && *text != '\0') text_[length_++] = *text++;
  text_[length_] = '\0';
  return *this;
}

LogLine& LogLine::append(char c) noexcept {
  const char text[2] = {c, '\0'};
  return append(text);
}

LogLine& LogLine::append_hex(std::uint64_t value) noexcept {
  char digits[17] = {};  // 16 digits at most and the NUL
  std::to_chars(digits, digits + 16, value, 16);
  return append(digits);
}

}  // namespace modfix
