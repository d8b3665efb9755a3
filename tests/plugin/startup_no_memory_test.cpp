// Start-up with the real engine while memory runs out: every allocation of the
// plugin's own code fails in turn, the first, then the second, and so on, until
// start-up no longer allocates as often as the failing one. Whatever start-up
// answers then, an answer other than 0 must leave continue_game as the host
// wrote it: a failed start-up may be followed by the library's unload at once.
// This executable is the host: its image holds hostsim's entries and key texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hostsim/entries.h"
#include "plugin/entry.h"
#include "sdk/host_sdk.h"

namespace {

// Zero: no allocation fails. Otherwise the allocation with this number fails.
int g_fail_at = 0;
int g_allocations = 0;

void* allocate(std::size_t size) {
  if (g_fail_at != 0 && ++g_allocations == g_fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The host log of this test allocates nothing: it only counts.
int g_log_lines = 0;
void counting_log(std::int32_t, const char*) {
  ++g_log_lines;
}

constexpr std::size_t kEntrySize = 13;

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

TEST(StartupNoMemory, EveryFailedAnswerLeavesContinueGameAsItWas) {
  std::uint8_t original[kEntrySize];
  std::memcpy(original, reinterpret_cast<const void*>(&continue_game), kEntrySize);
  const TelemetryInitParams params{"Simulated", "sim", 1, 0, &counting_log};

  bool succeeded = false;
  int n = 1;
  for (; n < 10000 && !succeeded; ++n) {
    g_allocations = 0;
    g_fail_at = n;
    const scs_result_t answer = scs_telemetry_init(0x00010000, &params);
    const bool failure_hit = g_allocations >= n;
    g_fail_at = 0;
    if (answer != SCS_RESULT_ok) {
      EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(&continue_game), original, kEntrySize), 0)
          << "allocation " << n << " failed, start-up answered " << answer
          << " with continue_game hooked";
    }
    succeeded = answer == SCS_RESULT_ok && !failure_hit;
    scs_telemetry_shutdown();
    ASSERT_EQ(std::memcmp(reinterpret_cast<const void*>(&continue_game), original, kEntrySize), 0)
        << "after shutdown, round " << n;
  }
  std::printf("start-up ran %d times, the last without a failed allocation\n", n - 1);
  EXPECT_TRUE(succeeded);
  EXPECT_GT(g_log_lines, 0);
}

}  // namespace

// The host's side of the two entries in hostsim's assembly; start-up never
// calls them.
extern "C" void hostsim_game_load(std::uint64_t) {}
extern "C" int hostsim_console_write(int, const char*, va_list) {
  return 0;
}
