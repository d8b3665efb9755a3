// The freeze's reader of thread contexts: a thread of ours that reads a held
// thread's context, so that the freeze waits for it a bounded time. Under Wine,
// reading the context of a held thread that is still being started can wait for
// good, on a start that a held thread keeps from happening.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/status.h"
#include "os/threads.h"

namespace os {

/// How long a freeze waits for a context the reader reads.
inline constexpr std::uint32_t kContextWaitMs = 200;

/// How long a freeze waits for a new reader to be running (not under the
/// loader's lock, where no thread can start).
inline constexpr std::uint32_t kReaderStartMs = 1'000;

/// Given-up readers (still inside a read that did not return in time) there
/// may be at once; past it, prepare_context_reader fails.
inline constexpr int kMaxGivenUpReaders = 8;

/// Whether the calling thread holds the loader's lock (it runs a module's
/// entry point, or code the loader calls): no thread can start or end until it
/// lets go.
bool holds_loader_lock() noexcept;

/// Before any thread is held: makes sure a reader exists, and unless
/// `loader_locked` waits up to kReaderStartMs for it to be running. A new
/// reader holds a reference to this module, which it gives back as it ends
/// (FreeLibraryAndExitThread), so the module's code is never unmapped under
/// it. No new reader is started while another thread holds the loader's lock
/// (taking the reference needs it): the freeze then goes without one.
/// ERROR_MAX_THRDS_REACHED, at once, when kMaxGivenUpReaders given-up readers
/// still exist and none runs; ERROR_NOT_ENOUGH_MEMORY when a reader cannot be
/// made. A reader that is not running yet is no error: the freeze goes without
/// it (context_reader_id() is 0) and a later one finds it running.
Status prepare_context_reader(bool loader_locked) noexcept;

/// Thread id of the reader that can read now, 0 when there is none.
std::uint32_t context_reader_id() noexcept;

/// Thread id of the current reader, running or not yet started, 0 when there
/// is none: a thread of ours that the freeze leaves running.
std::uint32_t context_reader_thread_id() noexcept;

/// Most threads that one request to the reader reads.
inline constexpr std::size_t kContextBatch = 64;

/// What read_contexts_bounded got for one thread.
enum class ContextRead {
  read,      ///< regs hold the thread's context; the thread is still held
  failed,    ///< the system refused the read, or no reader reads: still held
  given_up,  ///< no answer in time: the thread was let go here (resumed once)
};

/// One held thread of a request to the reader.
struct ContextAsk {
  void* thread;  ///< its handle; nullptr after given_up when the reader keeps it
  ThreadRegisters regs;
  ContextRead got;
};

/// Reads the registers of the held threads of
/// asks[0, count) (count at most kContextBatch) on the reader, in one request
/// that it answers thread by thread, and waits while answers come: at most
/// kContextWaitMs for each. The request carries a number that its answer
/// names, so a late answer never answers another request, and the reader
/// writes only into its own record. A thread whose answer does not come in
/// time is let go (ResumeThread) and that reader is given up: never asked
/// again, it ends by itself once its read returns, frees its own record and
/// events, and closes the handle it was reading through, which is then no
/// longer the caller's (`thread` is nullptr); the threads after it are
/// `failed`. Allocates nothing; no handle is duplicated.
void read_contexts_bounded(ContextAsk* asks, std::size_t count) noexcept;

/// Ends the reader, so that no code of this module runs once its user has
/// stopped; a reader that does not end within kContextWaitMs (or under the
/// loader's lock, at once) ends by itself later. The next
/// prepare_context_reader starts a new one.
void end_context_reader() noexcept;

/// Given-up readers that still exist.
int given_up_readers() noexcept;

}  // namespace os
