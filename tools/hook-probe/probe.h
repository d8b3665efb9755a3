// Hooks one function at a time with the engine and checks what it did: the
// trampoline against the entry it replaces, the patch, the restored bytes
// and the page protection.
#pragma once

#include <cstdint>
#include <string>

#include "hook/inline_hook_internal.h"

namespace probe {

/// How probing one function went.
enum class Outcome : std::uint8_t { hooked, unsupported, failed };

struct ProbeResult {
  Outcome outcome;
  std::string failure;       ///< why, when failed
  std::string refusal;       ///< why the engine refused, when unsupported (see refusal_reason)
  bool switched = false;     ///< hooked through the padding before it, holding no thread
  std::string not_switched;  ///< why not, when hooked otherwise (see not_switched_reason)
};

/// Why the engine does not switch the entry at `target` through the padding
/// before it: the padding check's verdict (hook::padding_verdict_text) when it
/// refuses, else "1-byte first instruction", "first 2 bytes cross a cache
/// line" or "instructions over the first 5 bytes not relocatable for a
/// switch".
std::string not_switched_reason(const void* target);

/// Why the engine refuses to hook the entry at `target`, as the relocator
/// tells it (hook::refusal_text), or the engine's own limit it meets: "entry
/// does not decode", "entry cut off by unreadable memory", "patch runs out
/// of executable memory". Empty when neither the relocator nor those limits
/// refuse it.
std::string refusal_reason(const void* target);

/// A detour that only jumps on to the trampoline whose address is read from
/// `*trampoline_slot` at every call, so the hooked function keeps working for
/// every caller. Lives as long as the process; null when it cannot be made.
void* make_pass_through_stub(void* const* trampoline_slot);

/// Creates, enables, disables and removes a hook of `target` with `stub`
/// (from make_pass_through_stub over `trampoline_slot`) as its detour,
/// checking every step; a function that is a lone ret is called through the
/// enabled hook too (reaching the detour, then the trampoline) and after the
/// disable. The engine must be initialised.
ProbeResult probe_function(void* target, void* stub, void** trampoline_slot);

/// Empty when the trampoline of the live hook `view` of `target` holds the
/// same instructions as the entry, with relocated operands pointing where the
/// originals did; else what differs.
std::string check_trampoline(const std::uint8_t* target, const hook::internal::HookView& view);

}  // namespace probe
