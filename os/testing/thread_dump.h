// Test helper: says where each thread of a process stands, for a test that
// has stopped making progress; never part of the product.
#pragma once

#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>

namespace os::testing {

namespace dump_detail {

struct Module {
  char name[MAX_MODULE_NAME32 + 1];
  std::uint64_t base;
  std::uint64_t size;
};

constexpr int kMaxModules = 256;

struct Modules {
  Module items[kMaxModules];
  int count = 0;

  // "module+0xoffset" for an address inside a module's image, else false.
  bool name(std::uint64_t address, char* out, std::size_t size) const {
    for (int i = 0; i < count; ++i) {
      const Module& m = items[i];
      if (address < m.base || address >= m.base + m.size) continue;
      std::snprintf(out, size, "%s+0x%llx", m.name,
                    static_cast<unsigned long long>(address - m.base));
      return true;
    }
    return false;
  }
};

struct ContextRead {
  HANDLE thread;
  CONTEXT context;
};

// GetThreadContext on a thread of its own: under Wine it may wait for good (a
// thread that has not begun), and the dump must go on without it.
inline DWORD WINAPI read_context(void* p) {
  auto* read = static_cast<ContextRead*>(p);
  return GetThreadContext(read->thread, &read->context) ? 0 : 1;
}

// Candidate return addresses: the stack's words from its pointer up that lie
// inside a module's image.
inline void print_stack(HANDLE process, std::uint64_t sp, const Modules& modules, FILE* out) {
  std::uint64_t words[128] = {};
  SIZE_T got = 0;
  ReadProcessMemory(process, reinterpret_cast<void*>(sp), words, sizeof words, &got);
  int shown = 0;
  for (std::size_t i = 0; i < got / sizeof words[0] && shown < 12; ++i) {
    char where[MAX_MODULE_NAME32 + 32];
    if (!modules.name(words[i], where, sizeof where)) continue;
    std::fprintf(out, " %s", where);
    ++shown;
  }
}

}  // namespace dump_detail

/// Prints one line per thread of process `pid`: its id, its instruction
/// pointer as module+offset, and the stack's return-address candidates. Each
/// thread is suspended for the read and left suspended (the caller is about to
/// end the process). A thread whose context does not come within a second is
/// said so.
inline void print_threads(DWORD pid, FILE* out) {
  using namespace dump_detail;
  static Modules modules;
  modules.count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPTHREAD, pid);
  if (snapshot == INVALID_HANDLE_VALUE) {
    std::fprintf(out, "watchdog: no snapshot of process %lu (error %lu)\n",
                 static_cast<unsigned long>(pid), GetLastError());
    return;
  }
  MODULEENTRY32 module{};
  module.dwSize = sizeof module;
  for (BOOL more = Module32First(snapshot, &module); more && modules.count < kMaxModules;
       more = Module32Next(snapshot, &module)) {
    Module& m = modules.items[modules.count++];
    std::snprintf(m.name, sizeof m.name, "%s", module.szModule);
    m.base = reinterpret_cast<std::uint64_t>(module.modBaseAddr);
    m.size = module.modBaseSize;
  }
  HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, pid);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    std::fprintf(out, "watchdog: thread %lu:", static_cast<unsigned long>(entry.th32ThreadID));
    HANDLE thread =
        OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
    if (thread == nullptr) {
      std::fprintf(out, " not opened (error %lu)\n", GetLastError());
      continue;
    }
    SuspendThread(thread);
    auto* read = new ContextRead{thread, {}};
    read->context.ContextFlags = CONTEXT_CONTROL;
    HANDLE reader = CreateThread(nullptr, 0, &read_context, read, 0, nullptr);
    DWORD result = 1;
    const bool done = reader != nullptr && WaitForSingleObject(reader, 1000) == WAIT_OBJECT_0 &&
                      GetExitCodeThread(reader, &result) && result == 0;
    if (!done) {
      // The reader may still be waiting: its record stays allocated.
      std::fprintf(out, " context not available within a second (a thread not begun?)\n");
      if (reader != nullptr) CloseHandle(reader);
      continue;
    }
    CloseHandle(reader);
    char where[MAX_MODULE_NAME32 + 32];
    if (!modules.name(read->context.Rip, where, sizeof where)) {
      std::snprintf(where, sizeof where, "0x%llx",
                    static_cast<unsigned long long>(read->context.Rip));
    }
    std::fprintf(out, " at %s; stack:", where);
    if (process != nullptr) print_stack(process, read->context.Rsp, modules, out);
    std::fprintf(out, "\n");
    delete read;
    CloseHandle(thread);
  }
  if (process != nullptr) CloseHandle(process);
  CloseHandle(snapshot);
  std::fflush(out);
}

}  // namespace os::testing
