// Thread services of the hooking engine: its lock, freezing every
// other thread of the process while code is rewritten, moving a frozen
// thread's instruction pointer, reading where the stacks are, and flushing
// the instruction cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/status.h"

namespace os {

/// A process-wide lock that needs no initialisation (zero is unlocked) and
/// no clean-up, so it works before the engine starts and after it stops.
/// It knows the thread that holds it, so that a second acquire on that thread
/// is refused instead of waiting for itself.
struct Lock {
  void* word;
  std::atomic<std::uint32_t> owner;  ///< id of the holding thread, 0 when free
};

/// Takes `lock` exclusively. ERROR_POSSIBLE_DEADLOCK, at once and without
/// taking it, when the calling thread holds it already.
Status acquire(Lock& lock) noexcept;

/// Releases `lock`, taken by the calling thread.
void release(Lock& lock) noexcept;

/// One thread held by freeze_other_threads.
struct FrozenThread {
  void* handle;
  std::uint32_t id;
  std::uint64_t ip;  ///< instruction pointer at suspension, valid when has_ip
  bool has_ip;       ///< false also for a thread that has not begun to run
  /// Its stack from the stack pointer at suspension up to the stack's base,
  /// all committed; valid when has_stack.
  std::uint64_t stack_low;
  std::uint64_t stack_high;
  bool has_stack;
};

/// Every other thread of the process, suspended.
struct Frozen {
  FrozenThread* threads = nullptr;
  std::size_t count = 0;
  /// Every other thread of the process that runs is listed and held, and has
  /// its instruction pointer read or has not begun to run: none of them can
  /// run, and each one's place in the code is known.
  bool all_held = false;
  /// All held, and every held thread that has begun has its stack read as well.
  bool complete = false;
};

/// Suspends every other thread of this process and reads each one's
/// instruction pointer and stack (which waits for its suspension to complete).
/// Walks the process's threads twice or more: until a walk finds none that is
/// not held yet, so that a thread started by another one before that was held
/// is held as well.
///
/// No wait is unbounded. Under Wine, reading the context of a held thread that
/// is still being started waits until it starts, which may wait for a held
/// thread (its creator) for good. So a thread that the last freeze did not
/// hold is read with care: when nothing is written on its stack yet it has not
/// begun, has run no code and starts held, and is held without an instruction
/// pointer; otherwise its context is read on a helper thread of this module
/// (started by the first freeze, ended by end_freeze_helper) and waited for a
/// bounded time (200 ms); a thread whose context does not come is let go and
/// makes the result not all_held. Threads the last freeze held are read
/// directly. A thread that has exited is not a thread to hold and is left out.
///
/// The result is not all_held (and not complete) when any walk ended on
/// anything but the end of the list, a thread's id could not be read, or a
/// thread that runs could not be suspended or seen (it is left running, not
/// listed). All memory is allocated before the first thread is suspended, and
/// nothing that takes the heap's or the loader's lock runs while threads are
/// held. On failure nothing is suspended.
///
/// Two suspend-based freezes at the same moment in one process would suspend
/// each other's freezing thread, and both would wait for good. Every copy of
/// this layer in the process (each plugin that carries the engine) takes one
/// process-wide mutex for the length of a freeze, up to unfreeze, so copies
/// take turns; ERROR_POSSIBLE_DEADLOCK, with nothing held, when the turn does
/// not come within 5 s. A freeze of another library is not covered: it may
/// suspend this thread mid-freeze, and that library's freeze then decides.
Status freeze_other_threads(Frozen& out) noexcept;

/// Ends the helper thread of freeze_other_threads, so that no code of this
/// module runs once its user has stopped, and closes the handle of the
/// freezes' turn. A helper still inside a read is left to end by itself when
/// the read returns. The next freeze starts a new one and opens the turn again.
void end_freeze_helper() noexcept;

/// Moves a frozen thread's instruction pointer to `ip`.
Status set_ip(FrozenThread& thread, std::uint64_t ip) noexcept;

/// Resumes every thread of `frozen`, releases the list and ends the freeze's turn.
void unfreeze(Frozen& frozen) noexcept;

/// The calling thread's stack from (about) its stack pointer up to its base.
void own_stack(std::uint64_t& low, std::uint64_t& high) noexcept;

/// Makes the processor see code written at [address, address + size).
void flush_instruction_cache(const void* address, std::size_t size) noexcept;

}  // namespace os
