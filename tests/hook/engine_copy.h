// The MH_* functions of one engine copy, as a DLL that links the engine
// exports them to a test that loads two such DLLs.
#pragma once

#include "hook/inline_hook.h"

struct EngineCopy {
  MH_STATUS (*initialize)();
  MH_STATUS (*uninitialize)();
  MH_STATUS (*create)(void* target, void* detour, void** original);
  MH_STATUS (*enable)(void* target);
  MH_STATUS (*disable)(void* target);
  MH_STATUS (*remove)(void* target);
};

/// Exported by engine_copy_a.dll and engine_copy_b.dll.
using EngineCopyOf = const EngineCopy* (*)();
