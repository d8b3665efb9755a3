// The one read of a held thread's context. The reader's call of it has a
// source of its own: a test links os_stalled_contexts instead, whose version
// stalls on demand (os/testing/stalled_contexts.h).
#pragma once

#include <windows.h>

#include <cstdint>

#include "os/threads.h"

namespace os::detail {

/// Reads the registers of `thread` (a handle of a held thread) on the
/// reader; answers whether the system did.
bool thread_context(void* thread, ThreadRegisters& out) noexcept;

/// The system's read that thread_context makes (and its test double, after
/// stalling, and the freeze's direct read of a thread it knows).
inline bool system_thread_context(void* thread, ThreadRegisters& out) noexcept {
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  if (GetThreadContext(thread, &context) == 0) return false;
  out.ip = context.Rip;
  out.sp = context.Rsp;
  const DWORD64 integer[kIntegerRegisters] = {
      context.Rax, context.Rcx, context.Rdx, context.Rbx, context.Rbp,
      context.Rsi, context.Rdi, context.R8,  context.R9,  context.R10,
      context.R11, context.R12, context.R13, context.R14, context.R15,
  };
  for (std::size_t i = 0; i < kIntegerRegisters; ++i) out.integer[i] = integer[i];
  return true;
}

}  // namespace os::detail
