// The thin Win32 layer of the simulated host: every Windows call hostsim makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostsim {

/// A lock serialising a few short writes (an SRW lock underneath).
struct OsLock {
  void* opaque = nullptr;
};

/// Takes and releases an OsLock.
void os_lock(OsLock& lock) noexcept;
void os_unlock(OsLock& lock) noexcept;

/// Writes bytes to standard output / standard error with one write call.
void os_write_stdout(const char* bytes, std::size_t size) noexcept;
void os_write_stderr(const char* bytes, std::size_t size) noexcept;

/// The main executable image: base and SizeOfImage from its PE header.
struct OsImage {
  std::uintptr_t base;
  std::uint32_t size;
};
OsImage os_main_image() noexcept;

/// Folder of the running executable, with a trailing separator.
std::string os_exe_folder();

/// Loads a DLL by path; null on failure, with `error` set to the Windows error
/// (its text naming `path` where the system's text has a place for it).
void* os_load_library(const std::string& path, std::string& error);
/// Looks up an export by name; null on failure, with `error` set.
void* os_find_export(void* module, const char* name, std::string& error);
/// Unloads a DLL; false on failure, with `error` set.
bool os_free_library(void* module, std::string& error);

/// Overwrites `size` bytes at `at` under a temporary protection change, and
/// flushes the instruction cache; false on failure, with `error` set.
bool os_write_image(void* at, const void* bytes, std::size_t size, std::string& error);

/// Makes the pages spanning [at, at + size) no-access; false on failure, with
/// `error` set.
bool os_make_no_access(void* at, std::size_t size, std::string& error);

/// Makes the pages spanning [at, at + size) read-only guard pages (the first
/// touch raises a guard-page exception); false on failure, with `error` set.
bool os_make_guard(void* at, std::size_t size, std::string& error);

/// The process's committed private memory, and the part of it that is
/// executable, in bytes.
struct OsMemoryUse {
  std::uint64_t committed = 0;
  std::uint64_t executable = 0;
};
OsMemoryUse os_memory_use() noexcept;

/// Starts a thread running fn(arg); null on failure, with `error` set.
void* os_start_thread(void (*fn)(void*), void* arg, std::string& error);
/// Waits for a thread started by os_start_thread and releases its handle.
void os_join_thread(void* thread) noexcept;

}  // namespace hostsim
