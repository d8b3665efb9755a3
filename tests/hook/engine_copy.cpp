// A DLL with its own copy of the engine, standing for a second plugin that
// hooks the same functions.
#include "tests/hook/engine_copy.h"

extern "C" __declspec(dllexport) const EngineCopy* engine_copy() {
  static const EngineCopy api{&MH_Initialize, &MH_Uninitialize, &MH_CreateHook,
                              &MH_EnableHook, &MH_DisableHook,  &MH_RemoveHook};
  return &api;
}
