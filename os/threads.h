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
  /// Every other thread of the process is listed, held, and has its
  /// instruction pointer and stack read: nothing else of it can run.
  bool complete = false;
};

/// Suspends every other thread of this process and reads each one's
/// instruction pointer and stack (which waits for its suspension to complete).
/// Repeats until a pass over the process's threads finds none that is not held
/// yet: a thread started by another one before that was held is held as well.
/// A thread that has not begun to run is held without an instruction pointer.
/// All memory is allocated before the first thread is suspended, and nothing
/// that takes the heap's or the loader's lock runs while threads are held. A
/// thread whose suspension fails is left running, not listed, and makes the
/// result incomplete. On failure nothing is suspended.
Status freeze_other_threads(Frozen& out) noexcept;

/// Moves a frozen thread's instruction pointer to `ip`.
Status set_ip(FrozenThread& thread, std::uint64_t ip) noexcept;

/// Resumes every thread of `frozen` and releases the list.
void unfreeze(Frozen& frozen) noexcept;

/// The calling thread's stack from (about) its stack pointer up to its base.
void own_stack(std::uint64_t& low, std::uint64_t& high) noexcept;

/// Makes the processor see code written at [address, address + size).
void flush_instruction_cache(const void* address, std::size_t size) noexcept;

}  // namespace os
