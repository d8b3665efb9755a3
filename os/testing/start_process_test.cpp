#include "os/testing/start_process.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

// A CreateProcessA that fails `failures` times with `error`, then starts nothing and succeeds.
int failures = 0;
DWORD error = 0;
int calls = 0;
BOOL WINAPI failing_create(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                           LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION) {
  if (calls++ < failures) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

struct Row {
  int failures;
  DWORD error;
  bool started;
  int calls;
};

// Only Wine's own failed start is tried again, and only once.
TEST(StartProcess, WinesFailedStartIsTriedOnceMoreAndNothingElseIs) {
  const Row rows[] = {
      {0, 0, true, 1},
      {1, ERROR_INTERNAL_ERROR, true, 2},
      {2, ERROR_INTERNAL_ERROR, false, 2},
      {1, ERROR_FILE_NOT_FOUND, false, 1},
      {1, ERROR_ACCESS_DENIED, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.failures << " failures with error " << row.error);
    failures = row.failures;
    error = row.error;
    calls = 0;
    char line[] = "child.exe";
    STARTUPINFOA startup{};
    PROCESS_INFORMATION out{};
    SetLastError(0);
    EXPECT_EQ(os::testing::start_process(line, FALSE, startup, out, &failing_create), row.started);
    EXPECT_EQ(calls, row.calls);
    if (!row.started) {
      EXPECT_EQ(GetLastError(), row.error);
    }
  }
}

}  // namespace
