// Inline function hooking for x86-64 Windows: a target function's entry is
// rewritten to jump to a detour, and a trampoline runs the original entry.
//
// Threads. Every function is serialised by one process-wide lock. While it
// rewrites an entry it holds every other thread of the process, including
// threads started while it is holding them, and writes the jump so that a
// thread it could not hold finds the old entry, the new one, or a two-byte
// spin that lasts until the write is done, never a torn jump. No wait in
// holding them is unbounded (a thread that is still being started is held
// without its context being waited for, or is given 200 ms). MH_EnableHook
// writes only when every other thread that runs is held and known to stand
// outside the bytes the jump covers (a thread inside them is moved into the
// trampoline first); otherwise it answers MH_ERROR_MEMORY_ALLOC, writes
// nothing, and a later call, once the thread has started or been moved, can
// succeed. Memory is reused or released only after a freeze that saw every
// thread and its stack found that no thread can still reach it (see
// MH_RemoveHook); another thread's stack that cannot be read (it went away)
// counts as one that may, never faults. Under
// the loader's lock (a DllMain that enables a hook) no thread can start, and
// a freeze that would need to read a thread no earlier freeze held leaves it
// unseen at once: MH_EnableHook then answers MH_ERROR_MEMORY_ALLOC without
// waiting, and a later call outside the lock can succeed.
//
// Switched entries hold no thread. Where the 5 bytes before an entry are int3
// padding that no code runs (see MH_CreateHook) and its first instruction is
// at least 2 bytes long, the jump goes into that padding at the first enable,
// and the entry changes by one atomic 2-byte store (a jmp rel8 to it over the
// front of the first instruction, which no thread can stand inside), back by
// one store of its own 2 bytes. The page keeps execute access meanwhile. A
// thread on a later instruction of the entry runs the original bytes there,
// which the store leaves alone. The trampoline relocates whole instructions
// over the first 5 bytes all the same (fewer only where the function's flow
// ends), so a later 5-byte jump at the entry (a hook of ours built while the
// padding still leads to an old slot, or another library's over a disabled
// hook) never cuts the way back of a thread inside it. The padding's jump
// stays, leading to the hook's slot, across disables and after MH_RemoveHook,
// until a call that holds the other threads finds none on it and puts the
// int3 back.
//
// Engine copies. Two plugins that carry this engine take turns (through a
// rendezvous only this process can reach) with every read-and-write of target
// code and change of its pages' protection, switched or frozen: each reads
// the entry again in its turn, and puts back the protection a page had before
// either changed it, so no page is left writable and executable. Of two that
// enable hooks of one entry at once, one gets it and the other answers
// MH_ERROR_UNSUPPORTED_FUNCTION. A turn that does not come within 5 s makes
// the change answer MH_ERROR_MEMORY_ALLOC and write nothing. A freeze or write
// by another library at the same moment is not covered.
//
// Re-entry. Any function may be called from inside a detour, including the
// detour of the hook it changes, as long as the detour does not run inside
// one of these calls. While a call is in progress the engine calls system
// functions on the calling thread (CloseHandle, VirtualQuery, VirtualProtect,
// SuspendThread, GetThreadContext and others); a detour of one of those runs
// inside the call, and any MH_* function it calls answers MH_ERROR_REENTERED
// at once and changes nothing. Such a detour must not wait for another
// thread either: the others may be held.
//
// Other engines. Another hook may be placed on top of one of ours (its
// trampoline then begins with our jump). Disabling or removing ours leaves the
// entry to the other hook and takes ours out of the chain in our own memory;
// that memory stays mapped for the life of the process. An entry that another
// engine (or another copy of this one) has switched, a jmp rel8 into the
// padding before it, is refused (MH_ERROR_UNSUPPORTED_FUNCTION): the bytes
// after that jump are the rest of a live instruction. Another engine may
// likewise be unable to hook an entry this one has switched.
//
// Not supported: a thread whose return address lies inside the patched bytes
// of an entry (code that calls into the middle of a function's first five
// bytes); fibers and other stacks that the system's thread record does not
// describe, which the engine cannot search for addresses into its memory (a
// thread on one keeps every freeze from being complete: nothing is reused or
// released while it is there). A trampoline has no unwind data: a stack walk
// that meets the frame of a trampoline whose relocated entry holds a call (the
// callee returns into the trampoline) unwinds it as a leaf, which is right
// only when no relocated instruction before that call moves the stack pointer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Result of every MH_* operation; MH_OK is success. A call that answers an
/// error leaves every target's bytes and every hook's state as they were,
/// unless the system refuses to put a page's protection back even after the
/// write was rolled back (then the hook's state follows its entry's bytes),
/// or the target's module was unloaded (see MH_RemoveHook).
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
  /// Called on a thread that is inside an MH_* call already (see Re-entry).
  MH_ERROR_REENTERED = 11,
} MH_STATUS;

/// Starts the engine. MH_ERROR_ALREADY_INITIALIZED when it runs already.
MH_STATUS MH_Initialize(void);

/// Disables and removes every hook, restores every target's bytes and releases
/// the engine's memory; the engine may be initialised again. Holds the other
/// threads only when an enabled hook is not switched (see Threads); without
/// that it cannot see whether a thread is inside a trampoline, so the memory of
/// every hook left (disabled, or removed and not yet reused) stays mapped for
/// the life of the process, and a switched hook's jump stays in its padding,
/// its relay sent to the trampoline (never to the detour). With the threads
/// held, a thread on its way to a detour (at a relay, or on the jump a disabled
/// switched hook leaves in the padding) is moved to the original code, and a
/// padding that cannot be put back has its relay sent to the trampoline as
/// well. Memory that may still be run stays mapped for the life of the process:
/// a hook's that a thread can still reach (as MH_RemoveHook says), and the
/// memory of a hook another hook sits on. A hook whose entry cannot be written
/// back is taken out of the chain in the engine's own memory: the entry keeps
/// jumping there, and from there calls go straight to the trampoline (the
/// original code), never to the detour, so unloading the detour's module
/// afterwards is safe; that memory stays mapped for the life of the process,
/// and the call answers MH_ERROR_MEMORY_PROTECT. Only when the system refuses
/// that change as well does the detour stay in the chain. An enabled hook whose
/// entry has no access at the moment (its module still loaded) is taken out of
/// the chain the same way. An enabled hook whose target is no longer mapped
/// (its module was unloaded) makes the call answer MH_ERROR_MEMORY_PROTECT as
/// well; everything else is released all the same. One whose module was loaded
/// again at the same address has nothing of the hook left at its entry.
MH_STATUS MH_Uninitialize(void);

/// Creates a disabled hook that sends calls of `target` to `detour`. On
/// success `*original` (when not null) receives the trampoline through which
/// the unhooked function is called; on failure it is not written. Re-creating
/// a removed hook of the same target and detour over an unchanged entry hands
/// out its earlier trampoline again. Holds no other thread, unless no memory
/// near the target is free without freeing a removed hook's (see
/// MH_RemoveHook).
/// An entry that still holds the jump an earlier instance of this engine left
/// there (a restore it was refused at MH_Uninitialize) into a relay that leads
/// to this same detour is hooked as if it jumped to that instance's
/// trampoline: the new trampoline goes there past the relay, which would lead
/// back into the detour. A relay that leads elsewhere stays in the chain. The
/// new hook's memory then stays mapped for the life of the process: once its
/// entry is put back, that relay leads into the same detour again, which may
/// call the trampoline handed out here.
/// A target inside the engine's own memory (a relay or a trampoline of this
/// instance or of any other) is refused: MH_ERROR_UNSUPPORTED_FUNCTION.
/// A function too short for the 5-byte jump (a lone ret, with the next
/// function right after it) is hooked through the int3 padding before its
/// entry when no code runs those bytes (hook::Lead says how that is known):
/// the jump goes there, and a 2-byte jump to it at the entry, written last
/// and put back first.
MH_STATUS MH_CreateHook(void* target, void* detour, void** original);

/// Writes the jump to the detour at the target's entry.
/// MH_ERROR_UNSUPPORTED_FUNCTION when the entry no longer holds the bytes the
/// hook was created over (something else was written there since, another
/// copy of this engine included).
/// MH_ERROR_MEMORY_PROTECT when the target is no longer mapped or has no
/// access at the moment. An entry whose module was unloaded and loaded again
/// at the same address holds those bytes again and is hooked afresh, also
/// when the hook was disabled under another hook's jump (gone with the old
/// copy); an enabled hook there answers MH_ERROR_ENABLED until it is disabled.
MH_STATUS MH_EnableHook(void* target);

/// Puts the target's original entry bytes back; the hook stays created. When
/// another hook has been placed on top of this one, its jump stays and calls
/// pass through this hook's trampoline without the detour.
/// MH_ERROR_MEMORY_PROTECT when the target is no longer mapped (its module was
/// unloaded) or has no access at the moment; enabling then answers the same.
/// An entry that holds its original bytes again (its module was loaded again
/// at the same address) is disabled with nothing written: MH_OK.
MH_STATUS MH_DisableHook(void* target);

/// Disables the hook if enabled, then removes it. When the target is no longer
/// mapped (its module was unloaded: the memory is free, or another allocation
/// holds it) nothing is read or written there: the hook is removed all the
/// same and the call answers MH_ERROR_MEMORY_PROTECT if it was enabled. An
/// entry whose page has no access at the moment is not unloaded: an enabled
/// hook there stays, enabled, and the call answers MH_ERROR_MEMORY_PROTECT.
///
/// The removed hook's trampoline stays callable, unchanged, until a later call
/// that holds the other threads (an enable, a disable, MH_Uninitialize, or a
/// create that finds no free memory near its target) finds that no thread can
/// still reach it; from then on its memory may be reused. A held thread can
/// reach it when its instruction pointer is in the hook's memory or in the
/// detour's own function, one of its registers points into the hook's memory,
/// or a word of its stack in use (from its stack pointer to its stack's base)
/// points into the hook's memory or into the detour's function past its first
/// byte (a return address into it); the calling thread, when one of its frames
/// above the call returns into the detour's function or into the trampoline.
/// The detour's function is the one of its module's unwind data (its exception
/// directory) that holds the detour's address.
///
/// What a detour may rely on: while a thread is inside the detour, or inside
/// anything the detour called, it may read the trampoline's address from
/// wherever the detour keeps it (a global, even one that a later create has
/// changed) and call it, and a thread inside the trampoline or returning into
/// it finishes there. What it may not: a detour without unwind data of its own
/// (a leaf function a compiler emitted without it, generated code) is seen
/// only once a thread holds the trampoline's address in a register or on its
/// stack, so such a detour must not load the address late; the address kept
/// by a thread outside the detour (in memory of its own, passed to another
/// thread) is not seen, nor a call of the trampoline after the thread has
/// left the detour; and a detour split into pieces (code the compiler moved
/// out of line) is seen in the piece that holds its address only. The search
/// is conservative: a stale copy of such an address on a stack keeps the
/// memory a while longer, never the other way round. Re-creating the hook
/// with the same target and detour over an unchanged entry before then
/// (MH_CreateHook) hands out that same trampoline again, so an address read
/// earlier stays right while the hook is created.
MH_STATUS MH_RemoveHook(void* target);

/// The status's name ("MH_OK", "MH_ERROR_NOT_CREATED", ...), or "unknown".
const char* MH_StatusToString(MH_STATUS status);

#ifdef __cplusplus
}
#endif
