#include "os/context_reader.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "os/testing/code_page.h"
#include "os/testing/import_swap.h"
#include "os/testing/stalled_contexts.h"

namespace {

// A spin loop in fresh code: `jmp $`.
const os::testing::CodePage::Bytes kSpin = {
    0xEB, 0xFE,  // jmp $
};

struct Spinners {
  explicit Spinners(int count) : code(kSpin) {
    for (int i = 0; i < count; ++i) {
      const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(code.at());
      handles.push_back(CreateThread(nullptr, 0, start, nullptr, 0, nullptr));
    }
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  ~Spinners() {
    for (HANDLE h : handles) {
      TerminateThread(h, 0);
      WaitForSingleObject(h, 10'000);
      CloseHandle(h);
    }
  }
  // Held, and standing in the loop: its context can only name the loop.
  void hold_in_the_loop() {
    const auto loop = reinterpret_cast<std::uint64_t>(code.at());
    for (HANDLE h : handles) {
      for (;;) {
        SuspendThread(h);
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(h, &context) && context.Rip == loop) break;
        ResumeThread(h);
        Sleep(1);
      }
    }
  }
  os::testing::CodePage code;
  std::vector<HANDLE> handles;
};

// Asks for each of `threads`, through a duplicate of its handle.
std::vector<os::ContextAsk> asks_for(const std::vector<HANDLE>& threads) {
  std::vector<os::ContextAsk> asks;
  for (HANDLE h : threads) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    asks.push_back(os::ContextAsk{copy, {}, os::ContextRead::failed});
  }
  return asks;
}

bool handle_open(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

// Waits up to 10 s for the given-up readers to have left.
bool given_up_readers_left() {
  for (int i = 0; i < 1000 && os::given_up_readers() != 0; ++i) Sleep(10);
  return os::given_up_readers() == 0;
}

TEST(OsContextReader, OneRequestReadsEveryThreadInIt) {
  Spinners spinners(3);
  spinners.hold_in_the_loop();
  ASSERT_TRUE(os::prepare_context_reader(false));
  ASSERT_NE(os::context_reader_id(), 0u);
  std::vector<os::ContextAsk> asks = asks_for(spinners.handles);
  os::read_contexts_bounded(asks.data(), asks.size());
  for (const os::ContextAsk& ask : asks) {
    EXPECT_EQ(ask.got, os::ContextRead::read);
    EXPECT_EQ(ask.regs.ip, reinterpret_cast<std::uint64_t>(spinners.code.at()));
    EXPECT_NE(ask.regs.sp, 0u);
    EXPECT_TRUE(handle_open(ask.thread));  // still the caller's
    CloseHandle(ask.thread);
  }
  for (HANDLE h : spinners.handles) ResumeThread(h);
  os::end_context_reader();
}

// A read that does not return in time: its thread is let go, the reader given
// up and never asked again; once its read returns it leaves by itself, closing
// the handle it read through, and its late answer reaches no later request.
TEST(OsContextReader, ReadThatDoesNotReturnGivesItsReaderUp) {
  Spinners spinners(2);
  spinners.hold_in_the_loop();
  ASSERT_TRUE(os::prepare_context_reader(false));
  const std::uint32_t first_reader = os::context_reader_id();
  ASSERT_NE(first_reader, 0u);
  os::testing::stall_context_reads(1);
  std::vector<os::ContextAsk> asks = asks_for(spinners.handles);
  const HANDLE read_through = asks[0].thread;
  const ULONGLONG start = GetTickCount64();
  os::read_contexts_bounded(asks.data(), asks.size());
  EXPECT_GE(GetTickCount64() - start + 20, os::kContextWaitMs);
  EXPECT_EQ(asks[0].got, os::ContextRead::given_up);
  EXPECT_EQ(asks[0].thread, nullptr);  // the reader's now
  EXPECT_EQ(asks[1].got, os::ContextRead::failed);
  EXPECT_EQ(os::given_up_readers(), 1);
  EXPECT_EQ(os::context_reader_id(), 0u);
  // Let go once: it runs again (its suspension count was one).
  EXPECT_EQ(SuspendThread(spinners.handles[0]), 0u);

  // A new reader answers the next request while the given-up one still waits.
  ASSERT_TRUE(os::prepare_context_reader(false));
  EXPECT_NE(os::context_reader_id(), first_reader);
  std::vector<os::ContextAsk> again = asks_for(spinners.handles);
  os::read_contexts_bounded(again.data(), again.size());
  EXPECT_EQ(os::testing::stalled_reads(), 1);
  for (const os::ContextAsk& ask : again) {
    EXPECT_EQ(ask.got, os::ContextRead::read);
    EXPECT_EQ(ask.regs.ip, reinterpret_cast<std::uint64_t>(spinners.code.at()));
    CloseHandle(ask.thread);
  }
  CloseHandle(asks[1].thread);

  // Its read returns: it leaves, closing the handle it read through.
  EXPECT_TRUE(handle_open(read_through));
  os::testing::release_stalled_reads();
  EXPECT_TRUE(given_up_readers_left());
  EXPECT_FALSE(handle_open(read_through));
  for (HANDLE h : spinners.handles) ResumeThread(h);
  os::end_context_reader();
}

// Stands in for ResumeThread: as the freeze lets go of the thread whose read
// did not come in time, that read comes after all (the stalled read is let go,
// and the reader answers the whole request) before the freeze hands the
// thread over.
using ResumeThreadFn = DWORD(WINAPI*)(HANDLE);
ResumeThreadFn system_resume;
std::atomic<HANDLE> answer_as_resumed{nullptr};
DWORD WINAPI resume_after_the_answer(HANDLE thread) {
  if (thread != nullptr && answer_as_resumed.exchange(nullptr) == thread) {
    os::testing::release_stalled_reads();
    while (os::testing::stalled_reads() != 0) Sleep(1);
    Sleep(200);  // the reader answers this thread and the next meanwhile
  }
  return system_resume(thread);
}

// An answer that comes just as the wait for it ran out: the freeze's give-up
// does not take effect (the reader went on), so the reader is kept, the handle
// stays the caller's, and the rest of the request is read.
TEST(OsContextReader, AnswerThatComesAsTheWaitRunsOutKeepsTheReader) {
  Spinners spinners(2);
  spinners.hold_in_the_loop();
  ASSERT_TRUE(os::prepare_context_reader(false));
  ASSERT_NE(os::context_reader_id(), 0u);
  void** slot = os::testing::import_slot("kernel32.dll", "ResumeThread");
  ASSERT_NE(slot, nullptr);
  std::vector<os::ContextAsk> asks = asks_for(spinners.handles);
  {
    const os::testing::ImportSwap swap(slot, reinterpret_cast<void*>(&resume_after_the_answer));
    system_resume = reinterpret_cast<ResumeThreadFn>(swap.was());
    answer_as_resumed = asks[0].thread;
    os::testing::stall_context_reads(1);
    os::read_contexts_bounded(asks.data(), asks.size());
  }
  EXPECT_EQ(answer_as_resumed.load(), nullptr);       // the wait did run out
  EXPECT_EQ(asks[0].got, os::ContextRead::given_up);  // let go all the same
  EXPECT_TRUE(handle_open(asks[0].thread));           // and still the caller's
  EXPECT_EQ(asks[1].got, os::ContextRead::read);
  EXPECT_EQ(os::given_up_readers(), 0);
  EXPECT_NE(os::context_reader_id(), 0u);
  for (const os::ContextAsk& ask : asks) {
    if (ask.thread != nullptr) CloseHandle(ask.thread);
  }
  SuspendThread(spinners.handles[0]);  // held once, as the other
  for (HANDLE h : spinners.handles) ResumeThread(h);
  os::end_context_reader();
}

TEST(OsContextReader, GivenUpReadersAreBounded) {
  Spinners spinners(1);
  spinners.hold_in_the_loop();
  os::testing::stall_context_reads(os::kMaxGivenUpReaders);
  for (int i = 0; i < os::kMaxGivenUpReaders; ++i) {
    ASSERT_TRUE(os::prepare_context_reader(false)) << i;
    std::vector<os::ContextAsk> asks = asks_for(spinners.handles);
    os::read_contexts_bounded(asks.data(), asks.size());
    ASSERT_EQ(asks[0].got, os::ContextRead::given_up) << i;
    SuspendThread(spinners.handles[0]);  // held again for the next round
  }
  EXPECT_EQ(os::given_up_readers(), os::kMaxGivenUpReaders);
  const os::Status refused = os::prepare_context_reader(false);
  EXPECT_EQ(refused.error, static_cast<std::uint32_t>(ERROR_MAX_THRDS_REACHED));
  EXPECT_EQ(os::context_reader_thread_id(), 0u);  // nothing started
  os::testing::release_stalled_reads();
  EXPECT_TRUE(given_up_readers_left());
  EXPECT_TRUE(os::prepare_context_reader(false));
  ResumeThread(spinners.handles[0]);
  os::end_context_reader();
}

}  // namespace
