// wine_watchdog LIMIT_S PROGRAM [ARGS...]: runs a Windows test program and
// passes on its exit code. When the program has run for LIMIT_S seconds, it
// prints where each of its threads stands and ends it with exit code 124,
// before CTest's own timeout would stop it without a word. (Wine does not
// report another process's processor time, so an idle hang cannot be told
// apart sooner from here; tests that can see their own progress fail faster.)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/testing/start_process.h"
#include "os/testing/thread_dump.h"

namespace {

constexpr DWORD kPollMs = 1'000;
constexpr int kHangExit = 124;

// One argument as the C runtime reads it back: quoted, with its quotes and the
// backslashes before them escaped.
void append_quoted(std::string& line, const char* arg) {
  line += '"';
  std::size_t slashes = 0;
  for (const char* c = arg; *c != 0; ++c) {
    if (*c == '\\') {
      ++slashes;
      continue;
    }
    line.append(*c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    line += *c;
  }
  line.append(slashes * 2, '\\');
  line += '"';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wine_watchdog LIMIT_S PROGRAM [ARGS...]\n");
    return 2;
  }
  const DWORD limit_ms = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10) * 1000);
  std::string line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) line += ' ';
    append_quoted(line, argv[i]);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!os::testing::start_process(line.data(), TRUE, startup, child)) {
    std::fprintf(stderr, "wine_watchdog: cannot start %s (error %lu)\n", argv[2], GetLastError());
    return 2;
  }
  CloseHandle(child.hThread);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (WaitForSingleObject(child.hProcess, kPollMs) == WAIT_OBJECT_0) break;
    if (limit_ms == 0 || GetTickCount64() - start < limit_ms) continue;
    std::fflush(stdout);
    std::fprintf(stderr, "wine_watchdog: %s still runs after %s s; its threads:\n", argv[2],
                 argv[1]);
    os::testing::print_threads(child.dwProcessId, stderr);
    TerminateProcess(child.hProcess, kHangExit);
    WaitForSingleObject(child.hProcess, 10'000);
    return kHangExit;
  }
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  return static_cast<int>(code);
}
