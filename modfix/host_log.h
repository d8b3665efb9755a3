// Writing to the host's log: the one guarded call of the host log function,
// and the fixed buffer the plugin's composed lines are built in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace modfix {

/// Hands `text` to the host log function kept in `g_plugin_state` with log
/// type `type`. Does nothing when the host gave no log function (the plugin
/// then runs silently). A log function that throws loses its line; nothing
/// reaches the caller.
void log_to_host(std::int32_t type, const char* text) noexcept;

/// One log line built in place, without allocation: texts and lower-case
/// hexadecimal numbers appended in order. It holds at most kCapacity - 1
/// characters; what does not fit is cut off, and the text stays terminated.
class LogLine {
 public:
  static constexpr std::size_t kCapacity = 1024;

  LogLine& append(const char* text) noexcept;
  LogLine& append(char c) noexcept;
  /// `value` in lower-case hexadecimal, no prefix, no leading zeros.
  LogLine& append_hex(std::uint64_t value) noexcept;

  const char* c_str() const noexcept { return text_; }

 private:
  char text_[kCapacity] = {};
  std::size_t length_ = 0;
};

}  // namespace modfix
