// The thin Win32 layer of the simulated host: every Windows call hostsim makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

/// Path of the running executable.
std::string os_exe_path();
/// Folder of the running executable, with a trailing separator.
std::string os_exe_folder();

/// Names (not paths) of the files in `folder` matching `pattern` (e.g.
/// "*.dll"), in the order the system lists them; empty when there are none
/// or the folder does not exist. False on any other failure, with `error` set.
bool os_list_files(const std::string& folder, const char* pattern, std::vector<std::string>& names,
                   std::string& error);

/// The user's Documents folder (the shell's, as the user's profile sets it),
/// without a trailing separator; empty on failure, with `error` set.
std::string os_documents_folder(std::string& error);

/// Creates `folder` if it does not exist, then creates or empties the file
/// `name` in it for writing (others may read it meanwhile); null on failure,
/// with `error` set.
void* os_create_file(const std::string& folder, const std::string& name, std::string& error);
/// Writes bytes to a file from os_create_file with one write call.
void os_write_file(void* file, const char* bytes, std::size_t size) noexcept;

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
