// Test helper: starts a child process as CreateProcessA does, once more when
// Wine itself failed to start it; never part of the product.
#pragma once

#include <windows.h>

#include <cstdio>

namespace os::testing {

using CreateProcessFn = decltype(&CreateProcessA);

/// CreateProcessA(nullptr, line, nullptr, nullptr, inherit, 0, nullptr, nullptr,
/// &startup, &out), through `create`. When it fails with ERROR_INTERNAL_ERROR
/// it is called once more, and a line on standard error says so: Wine answers
/// that when the child ended before it told Wine's server it had started, so
/// before any code of the child's program ran (seen now and then on a machine
/// loaded several times over). Any other error, or a second failure, is the
/// answer, with GetLastError() as the failed call left it.
inline bool start_process(char* line, BOOL inherit, STARTUPINFOA& startup, PROCESS_INFORMATION& out,
                          CreateProcessFn create = &CreateProcessA) {
  for (int attempt = 1;; ++attempt) {
    if (create(nullptr, line, nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup, &out)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 2) {
      SetLastError(error);
      return false;
    }
    std::fprintf(stderr,
                 "Wine itself did not start %s (error %lu, before any of its code ran): starting "
                 "it once more\n",
                 line, error);
  }
}

}  // namespace os::testing
