// The reader's one read of a held thread's context, in a source of its own: a
// test links os_stalled_contexts instead, whose version stalls on demand
// (os/testing/stalled_contexts.h). Used by os/context_reader.cpp only.
#pragma once

#include <windows.h>

#include <cstdint>

namespace os::detail {

/// Reads the instruction and stack pointers of `thread` (a handle of a held
/// thread); answers whether the system did.
bool thread_context(void* thread, std::uint64_t& ip, std::uint64_t& sp) noexcept;

/// The system's read that thread_context makes (and its test double, after
/// stalling).
inline bool system_thread_context(void* thread, std::uint64_t& ip, std::uint64_t& sp) noexcept {
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(thread, &context) == 0) return false;
  ip = context.Rip;
  sp = context.Rsp;
  return true;
}

}  // namespace os::detail
