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

/// The general registers besides the stack pointer that a freeze reads of a
/// held thread: rax, rcx, rdx, rbx, rbp, rsi, rdi, r8 to r15, in that order.
inline constexpr std::size_t kIntegerRegisters = 15;

/// A held thread's registers as one read of its context gives them.
struct ThreadRegisters {
  std::uint64_t ip;
  std::uint64_t sp;
  std::uint64_t integer[kIntegerRegisters];
};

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
  std::uint64_t sp;                          ///< stack pointer at suspension, valid when has_ip
  std::uint64_t integer[kIntegerRegisters];  ///< its other registers, valid when has_ip
  std::uint64_t teb;                         ///< its thread block, 0 when it has none yet
  bool stack_asked;  ///< its thread block was read for its stack (or need not be)
  bool owns_handle;  ///< unfreeze closes the handle (the next freeze does not keep it)
};

/// Every other thread of the process, suspended.
struct Frozen {
  FrozenThread* threads = nullptr;
  std::size_t count = 0;
  /// Every other thread of the process that runs is listed and held, and has
  /// its instruction pointer read or has not begun to run: none of them can
  /// run, and each one's place in the code is known.
  bool all_held = false;
  /// All held, and every held thread that has begun has its stack read as
  /// well. Set by read_stacks_frozen (freeze_other_threads leaves it false).
  bool complete = false;
};

/// Suspends every other thread of this process and reads each one's
/// instruction pointer (which waits for its suspension to complete); where its
/// stack lies is read by read_stacks_frozen, for the callers that need it.
/// The threads whose context the last freeze read are suspended first, through
/// the handles it kept open (a thread that has exited since is let go of there); then the
/// process's threads are walked until a walk finds none that is not held yet,
/// so that a thread started by another one before that was held is held as
/// well. The kept handles are closed by end_freeze_helper.
///
/// Nothing that the freeze does not own is read with a load of ours: another
/// thread's thread block and its stack are read through os/safe_read (as the
/// engine reads the stacks of held threads; a held thread's instruction pointer
/// is only compared with addresses, the code there is not read), and a read
/// that fails (the memory went away: a thread on its way out, a stack released
/// by a thread that is not held) leaves that thread unseen, never faults.
///
/// No wait is unbounded. Under Wine, reading the context of a held thread that
/// is still being started waits until it starts, which may wait for a held
/// thread (its creator) for good. So a thread that the last freeze did not
/// hold is read with care: when nothing is written on its stack yet it has not
/// begun, has run no code and starts held, and is held without an instruction
/// pointer; otherwise its context is read on the reader of os/context_reader
/// (started before anything is held, ended by end_freeze_helper), the new
/// threads of a walk in one request after it, waited for kContextWaitMs a
/// thread; a thread whose context does not come is let go and makes the result
/// not all_held, and that reader is given up (never asked again; it ends by
/// itself). Threads whose context the last freeze read are read directly (one
/// it held before it began is read with care again). A thread that has exited
/// is not a thread to hold and is left out.
///
/// Under the loader's lock (the calling thread runs a module's DllMain, which
/// enables a hook there) no thread can start, the reader included: the freeze
/// does not wait for one. It reads directly the threads whose context the last
/// freeze read, holds those that have not begun, and leaves every other thread unseen, so
/// the result is not all_held and an enable answers at once, writing nothing.
/// The reader made there starts once the lock is let go, and a later freeze,
/// outside the lock, reads with it and can be complete. The reader's start
/// also needs the loader's lock when another thread holds it: that freeze goes
/// without a reader in the same way.
///
/// The result is not all_held (and not complete) when any walk ended on
/// anything but the end of the list, a thread's id could not be read, or a
/// thread that runs could not be suspended or seen (it is left running, not
/// listed). All memory is allocated before the first thread is suspended, and
/// nothing that takes the heap's or the loader's lock runs while threads are
/// held. On failure nothing is suspended: ERROR_MAX_THRDS_REACHED, at once,
/// while kMaxGivenUpReaders given-up readers are still inside their reads (a
/// later freeze succeeds once they have returned); the freeze turn's errors.
///
/// Two suspend-based freezes at the same moment in one process would suspend
/// each other's freezing thread, and both would wait for good. Every copy of
/// this layer in the process (each plugin that carries the engine) takes the
/// process's freeze turn (os/freeze_turn, which no other process can open) for
/// the length of a freeze, up to unfreeze, so copies take turns;
/// ERROR_POSSIBLE_DEADLOCK, with nothing held, when the turn does not come
/// within kFreezeTurnWaitMs (5 s). A freeze of another library is not covered:
/// it may suspend this thread mid-freeze, and that library's freeze then decides.
Status freeze_other_threads(Frozen& out) noexcept;

/// Reads where the stack lies of every thread of `frozen` that has begun and
/// whose stack is not known yet (a thread the last freeze held: the freeze reads
/// its thread block only here, so that a freeze that looks at no stack does not
/// pay for it), then sets `complete`. The thread block is read through
/// os/safe_read: one that cannot be read leaves that stack unknown and the
/// freeze not complete, and the thread stays held. Allocates nothing; a second
/// call reads nothing again.
void read_stacks_frozen(Frozen& frozen) noexcept;

/// Ends the reader of freeze_other_threads, so that no code of this module
/// runs once its user has stopped, and closes the handles kept for the next
/// freeze. A reader still inside a read is left to end by itself when the read
/// returns (it holds a reference to this module until then). The next freeze
/// starts a new one, and walks to every thread.
void end_freeze_helper() noexcept;

/// Moves a frozen thread's instruction pointer to `ip`.
Status set_ip(FrozenThread& thread, std::uint64_t ip) noexcept;

/// Resumes every thread of `frozen`, releases the list and ends the freeze's
/// turn. The handles of the threads stay open for the next freeze.
void unfreeze(Frozen& frozen) noexcept;

/// The calling thread's stack from (about) its stack pointer up to its base.
void own_stack(std::uint64_t& low, std::uint64_t& high) noexcept;

/// Makes the processor see code written at [address, address + size).
void flush_instruction_cache(const void* address, std::size_t size) noexcept;

}  // namespace os
