// A DLL that hooks a function of its own from its entry point, under the
// loader's lock, as many hooking DLLs do.
#include <windows.h>

#include <cstdint>

#include "os/context_reader.h"
#include "tests/hook/hooks_from_dllmain.h"

namespace {

DllMainTarget trampoline;
DllMainReport report;

}  // namespace

extern "C" __declspec(dllexport) std::uint64_t dllmain_target(std::uint64_t x) {
  volatile std::uint64_t kept = x;  // an entry of a few instructions, in every build
  return kept + 1;
}

namespace {

std::uint64_t detour(std::uint64_t x) {
  return trampoline(x) + 100;
}

}  // namespace

extern "C" __declspec(dllexport) const DllMainReport* dllmain_report() {
  return &report;
}

extern "C" __declspec(dllexport) MH_STATUS dllmain_enable() {
  return MH_EnableHook(reinterpret_cast<void*>(&dllmain_target));
}

extern "C" __declspec(dllexport) MH_STATUS dllmain_uninitialize() {
  return MH_Uninitialize();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  report.loader_locked = os::holds_loader_lock();
  report.initialize = MH_Initialize();
  report.create =
      MH_CreateHook(reinterpret_cast<void*>(&dllmain_target), reinterpret_cast<void*>(&detour),
                    reinterpret_cast<void**>(&trampoline));
  const ULONGLONG start = GetTickCount64();
  report.enable = MH_EnableHook(reinterpret_cast<void*>(&dllmain_target));
  report.enable_ms = GetTickCount64() - start;
  return TRUE;
}
