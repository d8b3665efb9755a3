#include "hostsim/output.h"

#include <string>

#include "hostsim/host_os.h"

namespace hostsim {

namespace {

struct OutputState {
  OsLock lock;
};
OutputState g_output;

}  // namespace

void emit_line(std::string_view tag, std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(tag.size() + text.size() + 2);
    line.append(tag).append(1, '\t').append(text).append(1, '\n');
    os_lock(g_output.lock);
    os_write_stdout(line.data(), line.size());
    os_unlock(g_output.lock);
  } catch (...) {
    // Out of memory while building a line: the line is lost, the host goes on.
  }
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
