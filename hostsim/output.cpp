#include "hostsim/output.h"

#include <string>

#include "hostsim/host_os.h"

namespace hostsim {

namespace {

struct OutputState {
  OsLock lock;
  void* game_log = nullptr;
};
OutputState g_output;

// What the game writes to its log: its console and the plugins' lines.
bool is_game_log_line(std::string_view tag) noexcept {
  return tag == "console" || tag.substr(0, 4) == "sdk.";
}

}  // namespace

void emit_line(std::string_view tag, std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(tag.size() + text.size() + 2);
    line.append(tag).append(1, '\t').append(text).append(1, '\n');
    os_lock(g_output.lock);
    os_write_stdout(line.data(), line.size());
    if (g_output.game_log != nullptr && is_game_log_line(tag))
      os_write_file(g_output.game_log, line.data() + tag.size() + 1, text.size() + 1);
    os_unlock(g_output.lock);
  } catch (...) {
    // Out of memory while building a line: the line is lost, the host goes on.
  }
}

void set_game_log(void* file) noexcept {
  os_lock(g_output.lock);
  g_output.game_log = file;
  os_unlock(g_output.lock);
}

void emit_error(std::string_view text) noexcept {
  try {
    std::string line = "hostsim: ";
    line.append(text).append(1, '\n');
    os_write_stderr(line.data(), line.size());
  } catch (...) {
  }
}

}  // namespace hostsim
