// googletest port overrides for the mingw-w64 win32 thread model, which has
// no std::mutex or std::condition_variable. googletest's only use of them is
// its Notification; this one is built on Win32 primitives instead. Placed in
// front of googletest's own include folder in the Windows tree only.
#pragma once

#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() { InitializeSRWLock(&lock_), InitializeConditionVariable(&cv_); }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() {
    AcquireSRWLockExclusive(&lock_);
    notified_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&cv_);
  }

  void WaitForNotification() {
    AcquireSRWLockExclusive(&lock_);
    while (!notified_) SleepConditionVariableSRW(&cv_, &lock_, INFINITE, 0);
    ReleaseSRWLockExclusive(&lock_);
  }

 private:
  SRWLOCK lock_;
  CONDITION_VARIABLE cv_;
  bool notified_ = false;
};

}  // namespace internal
}  // namespace testing
