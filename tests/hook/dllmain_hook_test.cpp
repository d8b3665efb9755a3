// A module that enables a hook from its DllMain: the engine's first freeze
// runs under the loader's lock, where no thread (its context reader among
// them) can start.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/hook/hooks_from_dllmain.h"

namespace {

HANDLE stop_idle;
DWORD WINAPI idle(void*) {
  WaitForSingleObject(stop_idle, INFINITE);
  return 0;
}

template <typename T>
T exported(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(DllMainHook, EnableUnderTheLoaderLockFailsAtOnceWritingNothingAndALaterOneSucceeds) {
  // Threads that run, which no freeze of the module's engine has seen yet.
  stop_idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE idles[4];
  for (HANDLE& h : idles) {
    h = CreateThread(nullptr, 0, &idle, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
  }
  Sleep(50);  // begun, each of them

  HMODULE module = LoadLibraryW(L"hooks_from_dllmain.dll");
  ASSERT_NE(module, nullptr);
  const auto report = exported<DllMainReportOf>(module, "dllmain_report")();
  const auto target = exported<DllMainTarget>(module, "dllmain_target");
  const auto enable = exported<DllMainCall>(module, "dllmain_enable");
  const auto uninitialize = exported<DllMainCall>(module, "dllmain_uninitialize");
  ASSERT_NE(target, nullptr);
  ASSERT_NE(enable, nullptr);
  ASSERT_NE(uninitialize, nullptr);

  EXPECT_TRUE(report->loader_locked);
  EXPECT_EQ(report->initialize, MH_OK);
  EXPECT_EQ(report->create, MH_OK);
  // Threads it could not read safely: refused with nothing written, and no
  // wait for a reader that cannot start (three tries of 1 s each before).
  EXPECT_EQ(report->enable, MH_ERROR_MEMORY_ALLOC);
  EXPECT_LT(report->enable_ms, 2'500u);
  EXPECT_EQ(target(1), 2u);

  // Out of the loader's lock, the next call succeeds.
  EXPECT_EQ(enable(), MH_OK);
  EXPECT_EQ(target(1), 102u);
  EXPECT_EQ(uninitialize(), MH_OK);
  EXPECT_EQ(target(1), 2u);

  // Its reader has given its reference back: the module really goes.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(L"hooks_from_dllmain.dll"), nullptr);

  SetEvent(stop_idle);
  for (HANDLE h : idles) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  CloseHandle(stop_idle);
}

}  // namespace
