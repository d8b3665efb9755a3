/*
 * Checks the guarded host log call with a recording, an absent and a throwing function, and the
 * line buffer with hex numbers and an overlong text. The log function sits in the global plugin
 * state, so the test sets it before each call and leaves it null at the end.
 */
#include "modfix/host_log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "modfix/plugin_state.h"

using modfix::g_plugin_state;
using modfix::LogLine;

namespace {

std::vector<std::string> g_lines;

void recording_log(std::int32_t type, const char* text) {
  g_lines.push_back(std::to_string(type) + " " + text);
}

void throwing_log(std::int32_t, const char*) {
  throw std::runtime_error("host");
}

TEST(HostLog, WritesThroughTheKeptFunctionAndSurvivesNoneOrAThrowingOne) {
  g_lines.clear();
  g_plugin_state.host_log = &recording_log;
  modfix::log_to_host(1, "one");
  g_plugin_state.host_log = nullptr;
  modfix::log_to_host(1, "dropped");
  g_plugin_state.host_log = &throwing_log;
  modfix::log_to_host(2, "lost");
  g_plugin_state.host_log = nullptr;
  EXPECT_EQ(g_lines, std::vector<std::string>{"1 one"});
}

TEST(LogLine, TextsAndHexNumbersInOrder) {
  struct Row {
    std::uint64_t value;
    const char* text;
  };
  // Zero must still give one digit; the largest value fills all 16 digits append_hex has room for.
  const Row rows[] = {
      {0, "at+0;"},
      {0xc620, "at+c620;"},
      {0xffffffffffffffff, "at+ffffffffffffffff;"},
  };
  for (const Row& row : rows) {
    LogLine line;
    line.append("at+").append_hex(row.value).append(';');
    EXPECT_STREQ(line.c_str(), row.text);
  }
}

TEST(LogLine, ALineTooLongIsCutAndStaysTerminated) {
  const std::string long_name(3 * LogLine::kCapacity, 'n');
  LogLine line;
  // The prefix takes 6 of the 1023 usable characters and the n's the other 1017, so the closing
  // quote and the hex digits are dropped.
  line.append("name '").append(long_name.c_str()).append('\'').append_hex(0xabc);
  const std::string text = line.c_str();
  EXPECT_EQ(text.size(), LogLine::kCapacity - 1);
  EXPECT_EQ(text.substr(0, 7), "name 'n");
  EXPECT_EQ(text.back(), 'n');
}

}  // namespace
