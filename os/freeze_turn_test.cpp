#include "os/freeze_turn.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "os/threads.h"

namespace {

struct Holder {
  HANDLE taken;    // set once the turn is held
  HANDLE give_up;  // set to give it back
  std::atomic<std::uint32_t> status{0};
};

DWORD WINAPI hold_turn(void* p) {
  auto* h = static_cast<Holder*>(p);
  h->status = os::take_freeze_turn().error;
  SetEvent(h->taken);
  WaitForSingleObject(h->give_up, INFINITE);
  os::end_freeze_turn();
  return 0;
}

std::atomic<bool> counting{true};
std::atomic<std::uint64_t> counted{0};
DWORD WINAPI count(void*) {
  while (counting.load()) counted.fetch_add(1);
  return 0;
}

// A turn held past the freeze's wait (here by a thread of this process; any
// copy of the layer finds the same turn) makes the freeze fail with nothing
// held, and the next freeze, once the turn is back, succeeds.
TEST(FreezeTurn, TurnHeldPastItsWaitMakesTheFreezeFailWithNothingHeld) {
  HANDLE counter = CreateThread(nullptr, 0, &count, nullptr, 0, nullptr);
  ASSERT_NE(counter, nullptr);
  Holder holder;
  holder.taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  holder.give_up = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, &hold_turn, &holder, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(holder.taken, 10'000), WAIT_OBJECT_0);
  ASSERT_EQ(holder.status.load(), 0u);

  const ULONGLONG start = GetTickCount64();
  os::Frozen frozen;
  const os::Status refused = os::freeze_other_threads(frozen);
  const ULONGLONG waited = GetTickCount64() - start;
  EXPECT_EQ(refused.error, static_cast<std::uint32_t>(ERROR_POSSIBLE_DEADLOCK));
  EXPECT_GE(waited + 50, os::kFreezeTurnWaitMs);  // waited its time, not for good
  EXPECT_EQ(frozen.count, 0u);
  EXPECT_EQ(frozen.threads, nullptr);
  // Nothing held: the counter still counts.
  const std::uint64_t before = counted.load();
  Sleep(50);
  EXPECT_GT(counted.load(), before);

  SetEvent(holder.give_up);
  ASSERT_EQ(WaitForSingleObject(thread, 10'000), WAIT_OBJECT_0);
  ASSERT_TRUE(os::freeze_other_threads(frozen));
  EXPECT_TRUE(frozen.all_held);
  os::unfreeze(frozen);
  counting = false;
  WaitForSingleObject(counter, INFINITE);
  CloseHandle(counter);
  CloseHandle(thread);
  CloseHandle(holder.taken);
  CloseHandle(holder.give_up);
  os::end_freeze_helper();
}

TEST(FreezeTurn, ThreadThatHoldsTheTurnIsRefusedAtOnce) {
  ASSERT_TRUE(os::take_freeze_turn());
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(os::take_freeze_turn().error, static_cast<std::uint32_t>(ERROR_POSSIBLE_DEADLOCK));
  EXPECT_LT(GetTickCount64() - start, os::kFreezeTurnWaitMs);
  os::end_freeze_turn();
  ASSERT_TRUE(os::take_freeze_turn());
  os::end_freeze_turn();
}

// The rendezvous is this process's own: no named object another process of
// the same user could open and hold.
TEST(FreezeTurn, TurnIsNoNamedObject) {
  ASSERT_TRUE(os::take_freeze_turn());
  os::end_freeze_turn();
  wchar_t name[64];
  wsprintfW(name, L"Local\\kovi-engine-freeze-%08x", GetCurrentProcessId());
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name);
  EXPECT_EQ(mutex, nullptr);
  if (mutex != nullptr) CloseHandle(mutex);
}

}  // namespace
