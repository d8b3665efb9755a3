// The freeze's reader of thread contexts: a thread of ours that reads a held
// thread's context, so that the freeze waits for it a bounded time. Under Wine,
// reading the context of a held thread that is still being started can wait for
// good, on a start that a held thread keeps from happening.
#pragma once

#include <cstdint>

#include "os/status.h"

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

/// What read_context_bounded got.
enum class ContextRead {
  read,      ///< ip and sp hold the thread's context
  failed,    ///< the system refused the read, or no reader runs
  given_up,  ///< no answer within kContextWaitMs: that reader is never asked again
};

/// Reads the instruction and stack pointers of `thread` (a handle of a held
/// thread) on the reader, waiting at most kContextWaitMs. Each request carries
/// a number that its answer names, so a late answer never answers another
/// request. A given-up reader ends by itself once its read returns, and frees
/// its own record, events and handle of the thread. Allocates nothing (the
/// handle the reader reads through is a duplicate it closes).
ContextRead read_context_bounded(void* thread, std::uint64_t& ip, std::uint64_t& sp) noexcept;

/// Ends the reader, so that no code of this module runs once its user has
/// stopped; a reader that does not end within kContextWaitMs (or under the
/// loader's lock, at once) ends by itself later. The next
/// prepare_context_reader starts a new one.
void end_context_reader() noexcept;

/// Given-up readers that still exist.
int given_up_readers() noexcept;

}  // namespace os
