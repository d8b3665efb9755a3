#include "os/testing/stalled_contexts.h"

#include <windows.h>

#include <atomic>

#include "os/context_of.h"

namespace os {
namespace {

std::atomic<int> to_stall{0};
std::atomic<int> stalled{0};
// Manual-reset, made once and never closed: a released reader may come back to it late.
HANDLE released = CreateEventW(nullptr, TRUE, TRUE, nullptr);

}  // namespace

namespace testing {

void stall_context_reads(int count) noexcept {
  ResetEvent(released);
  to_stall = count;
}

void release_stalled_reads() noexcept {
  to_stall = 0;
  SetEvent(released);
}

int stalled_reads() noexcept {
  return stalled.load();
}

}  // namespace testing

namespace detail {

bool thread_context(void* thread, ThreadRegisters& out) noexcept {
  if (to_stall.fetch_sub(1) > 0) {
    ++stalled;
    WaitForSingleObject(released, INFINITE);
    --stalled;
  }
  return system_thread_context(thread, out);
}

}  // namespace detail
}  // namespace os
