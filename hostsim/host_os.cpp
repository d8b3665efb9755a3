#include "hostsim/host_os.h"

#include <windows.h>

#include <cstring>

namespace hostsim {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

namespace {

std::string windows_error(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = "Windows error " + std::to_string(code);
  if (n == 0 || text == nullptr) return message;
  std::string detail(text, n);
  LocalFree(text);
  while (!detail.empty() &&
         (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' '))
    detail.pop_back();
  return message + ": " + detail;
}

void write_handle(DWORD which, const char* bytes, std::size_t size) noexcept {
  HANDLE out = GetStdHandle(which);
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!WriteFile(out, bytes, chunk, &written, nullptr) || written == 0) return;
    bytes += written;
    size -= written;
  }
}

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

DWORD WINAPI thread_entry(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return 0;
}

}  // namespace

void os_lock(OsLock& lock) noexcept {
  AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock.opaque));
}
void os_unlock(OsLock& lock) noexcept {
  ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock.opaque));
}

void os_write_stdout(const char* bytes, std::size_t size) noexcept {
  write_handle(STD_OUTPUT_HANDLE, bytes, size);
}
void os_write_stderr(const char* bytes, std::size_t size) noexcept {
  write_handle(STD_ERROR_HANDLE, bytes, size);
}

OsImage os_main_image() noexcept {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  std::int32_t e_lfanew = 0;
  std::memcpy(&e_lfanew, base + 0x3C, sizeof e_lfanew);
  std::uint32_t size = 0;
  std::memcpy(&size, base + e_lfanew + 0x50, sizeof size);
  return {reinterpret_cast<std::uintptr_t>(base), size};
}

std::string os_exe_folder() {
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path, n);
  const auto cut = folder.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
}

void* os_load_library(const std::string& path, std::string& error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) error = windows_error(GetLastError());
  return module;
}

void* os_find_export(void* module, const char* name, std::string& error) {
  FARPROC proc = GetProcAddress(static_cast<HMODULE>(module), name);
  if (proc == nullptr) error = windows_error(GetLastError());
  return reinterpret_cast<void*>(proc);
}

bool os_free_library(void* module, std::string& error) {
  if (FreeLibrary(static_cast<HMODULE>(module))) return true;
  error = windows_error(GetLastError());
  return false;
}

bool os_write_image(void* at, const void* bytes, std::size_t size, std::string& error) {
  DWORD old = 0;
  if (!VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &old)) {
    error = windows_error(GetLastError());
    return false;
  }
  std::memcpy(at, bytes, size);
  DWORD ignored = 0;
  VirtualProtect(at, size, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), at, size);
  return true;
}

void* os_start_thread(void (*fn)(void*), void* arg, std::string& error) {
  auto* start = new ThreadStart{fn, arg};
  HANDLE thread = CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
  if (thread == nullptr) {
    error = windows_error(GetLastError());
    delete start;
  }
  return thread;
}

void os_join_thread(void* thread) noexcept {
  WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
  CloseHandle(static_cast<HANDLE>(thread));
}

}  // namespace hostsim
