// Inline function hooking for x86-64 Windows: a target function's entry is
// rewritten to jump to a detour, and a trampoline runs the original entry.
// Every function is serialised by one process-wide lock and may be called
// from inside a detour, including the detour of the hook it changes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Result of every MH_* operation; MH_OK is success.
typedef enum MH_STATUS {
  MH_OK = 0,
  MH_ERROR_ALREADY_INITIALIZED = 1,
  MH_ERROR_NOT_INITIALIZED = 2,
  MH_ERROR_ALREADY_CREATED = 3,
  MH_ERROR_NOT_CREATED = 4,
  MH_ERROR_ENABLED = 5,
  MH_ERROR_DISABLED = 6,
  MH_ERROR_NOT_EXECUTABLE = 7,
  MH_ERROR_UNSUPPORTED_FUNCTION = 8,
  MH_ERROR_MEMORY_ALLOC = 9,
  MH_ERROR_MEMORY_PROTECT = 10,
} MH_STATUS;

/// Starts the engine. MH_ERROR_ALREADY_INITIALIZED when it runs already.
MH_STATUS MH_Initialize(void);

/// Disables and removes every hook, restores every target's bytes and
/// releases the engine's memory; the engine may be initialised again.
MH_STATUS MH_Uninitialize(void);

/// Creates a disabled hook that sends calls of `target` to `detour`. On
/// success `*original` (when not null) receives the trampoline through which
/// the unhooked function is called; on failure it is not written.
MH_STATUS MH_CreateHook(void* target, void* detour, void** original);

/// Writes the jump to the detour at the target's entry.
MH_STATUS MH_EnableHook(void* target);

/// Puts the target's original entry bytes back; the hook stays created.
MH_STATUS MH_DisableHook(void* target);

/// Disables the hook if enabled, then removes it. Its trampoline stays
/// callable until MH_Uninitialize.
MH_STATUS MH_RemoveHook(void* target);

/// The status's name ("MH_OK", "MH_ERROR_NOT_CREATED", ...), or "unknown".
const char* MH_StatusToString(MH_STATUS status);

#ifdef __cplusplus
}
#endif
