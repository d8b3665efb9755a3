// Thread services of the hooking engine: its lock, freezing every
// other thread of the process while code is rewritten, moving a frozen
// thread's instruction pointer, and flushing the instruction cache.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

/// A process-wide lock that needs no initialisation (zero is unlocked) and
/// no clean-up, so it works before the engine starts and after it stops.
struct Lock {
  void* word;
};

/// Takes `lock` exclusively; not recursive.
void acquire(Lock& lock) noexcept;

/// Releases `lock`.
void release(Lock& lock) noexcept;

/// One thread held by freeze_other_threads.
struct FrozenThread {
  void* handle;
  std::uint64_t ip;  ///< instruction pointer at suspension, valid when has_ip
  bool has_ip;
};

/// Every other thread of the process, suspended.
struct Frozen {
  FrozenThread* threads = nullptr;
  std::size_t count = 0;
};

/// Suspends every other thread of this process and reads each one's
/// instruction pointer (which waits for its suspension to complete). All
/// memory is allocated before the first thread is suspended; a thread whose
/// suspension fails is left running and not listed. False, with nothing
/// suspended, when the thread list cannot be had.
bool freeze_other_threads(Frozen& out) noexcept;

/// Moves a frozen thread's instruction pointer to `ip`.
bool set_ip(FrozenThread& thread, std::uint64_t ip) noexcept;

/// Resumes every thread of `frozen` and releases the list.
void unfreeze(Frozen& frozen) noexcept;

/// Makes the processor see code written at [address, address + size).
void flush_instruction_cache(const void* address, std::size_t size) noexcept;

}  // namespace os
