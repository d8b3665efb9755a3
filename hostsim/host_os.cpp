/*
 * Wraps the Win32 calls in plain C++ signatures, so callers handle strings, sizes and void
 * pointers instead of Windows types. A function that can fail answers false, null or an empty
 * string and puts the text built by windows_error in the caller's error string. The write
 * functions have no such channel: they stop quietly at the first failed write. Modules and threads
 * leave here as void pointers that the caller owns and gives back through os_free_library or
 * os_join_thread.
 */
#include "hostsim/host_os.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <cstring>

namespace hostsim {

// os_lock and os_unlock treat the pointer inside OsLock as an SRWLOCK, which needs equal sizes. A
// null pointer is also the initial state of an SRWLOCK, so a default OsLock is ready for use.
static_assert(sizeof(SRWLOCK) == sizeof(void*));

namespace {

// The system's text for `code`. Its inserts are never filled by the system
// (that would read arguments we do not pass); "%1", where the text has it, is
// replaced by `subject`, the file or name the failed call was about.
std::string windows_error(DWORD code, const std::string& subject = std::string()) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // hence the cast of a pointer to this pointer. LocalFree has to release it.
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = "Windows error " + std::to_string(code);
  // Some codes have no system text; the number alone is then the message.
  if (n == 0 || text == nullptr) return message;
  std::string detail(text, n);
  LocalFree(text);
  // System texts usually end in a line break, which would split the caller's one-line report.
  while (!detail.empty() &&
         (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' '))
    detail.pop_back();
  if (!subject.empty()) {
    // The search resumes behind the inserted subject, so a subject that contains "%1" itself is
    // not expanded again. With "a%1.dll" put in at 0, the next search starts at 7.
    for (auto at = detail.find("%1"); at != std::string::npos;
         at = detail.find("%1", at + subject.size()))
      detail.replace(at, 2, subject);
  }
  return message + ": " + detail;
}

// Loops because WriteFile takes a 32-bit length and may write less than it was given.
void write_handle(HANDLE out, const char* bytes, std::size_t size) noexcept {
  while (size > 0) {
    DWORD written = 0;
    // Caps a call at 1 GiB so the size fits a DWORD: 2.5 GiB goes out as 1, 1 and 0.5 if each call
    // writes its whole chunk.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    // A success that wrote nothing would repeat forever, so it ends the loop as a failure does,
    // and the remaining bytes are dropped.
    if (!WriteFile(out, bytes, chunk, &written, nullptr) || written == 0) return;
    bytes += written;
    size -= written;
  }
}

// CreateThread passes a single pointer, so the function and its argument travel together in one
// heap block.
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

DWORD WINAPI thread_entry(void* p) {
  // The block is copied and freed before fn runs, so it is released even if fn ends the thread
  // itself.
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return 0;
}

}  // namespace

// An SRW lock is not recursive: a thread that takes it again while holding it blocks forever.
void os_lock(OsLock& lock) noexcept {
  AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock.opaque));
}
void os_unlock(OsLock& lock) noexcept {
  ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock.opaque));
}

void os_write_stdout(const char* bytes, std::size_t size) noexcept {
  write_handle(GetStdHandle(STD_OUTPUT_HANDLE), bytes, size);
}
void os_write_stderr(const char* bytes, std::size_t size) noexcept {
  write_handle(GetStdHandle(STD_ERROR_HANDLE), bytes, size);
}

OsImage os_main_image() noexcept {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  std::int32_t e_lfanew = 0;
  // Offset 0x3C of the DOS header holds the offset of the PE header.
  std::memcpy(&e_lfanew, base + 0x3C, sizeof e_lfanew);
  std::uint32_t size = 0;
  // SizeOfImage lies 0x50 behind the PE signature: 4 bytes of signature, 20 of file header and 56
  // into the optional header.
  std::memcpy(&size, base + e_lfanew + 0x50, sizeof size);
  return {reinterpret_cast<std::uintptr_t>(base), size};
}

std::string os_exe_path() {
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

std::string os_exe_folder() {
  const std::string path = os_exe_path();
  const auto cut = path.find_last_of("\\/");
  // Keeps the separator, so "C:\bin\hostsim.exe" gives "C:\bin\" and a name can be appended
  // directly.
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool os_list_files(const std::string& folder, const char* pattern, std::vector<std::string>& names,
                   std::string& error) {
  names.clear();
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA((folder + "\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // No match and no folder both count as success with an empty list.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
    error = windows_error(code, folder);
    return false;
  }
  do {
    // A folder can match the pattern too, for example one named "x.dll".
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      names.emplace_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  // Read before FindClose, which may change the last error. Running out of files is the normal end
  // of the loop.
  const DWORD code = GetLastError();
  FindClose(search);
  if (code == ERROR_NO_MORE_FILES) return true;
  error = windows_error(code, folder);
  return false;
}

std::string os_documents_folder(std::string& error) {
  // shell32 is loaded here, not imported: it brings the windowing DLLs along,
  // and every other run of the host stays the process it was without them.
  HMODULE shell = LoadLibraryA("shell32.dll");
  if (shell == nullptr) {
    error = windows_error(GetLastError(), "shell32.dll");
    return std::string();
  }
  using get_folder_fn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPSTR);
  const auto get_folder = reinterpret_cast<get_folder_fn>(
      reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathA")));
  if (get_folder == nullptr) {
    error = windows_error(GetLastError());
    return std::string();
  }
  char path[MAX_PATH];
  const HRESULT result = get_folder(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path);
  if (result == S_OK) return path;
  // The call answers an HRESULT; a Win32 error travels in its low word.
  const DWORD code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result)
                                                                : static_cast<DWORD>(result);
  // For example, 0x80070005 has the Win32 facility and is looked up as code 5; an HRESULT of
  // another facility is looked up whole.
  error = windows_error(code);
  return std::string();
}

void* os_create_file(const std::string& folder, const std::string& name, std::string& error) {
  if (!CreateDirectoryA(folder.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // An existing folder is the normal case. CreateDirectoryA makes the last path component alone,
    // so the parent has to exist.
    if (code != ERROR_ALREADY_EXISTS) {
      error = windows_error(code, folder);
      return nullptr;
    }
  }
  const std::string path = folder + "\\" + name;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = windows_error(GetLastError(), path);
    return nullptr;
  }
  return file;
}

void os_write_file(void* file, const char* bytes, std::size_t size) noexcept {
  write_handle(static_cast<HANDLE>(file), bytes, size);
}

void* os_load_library(const std::string& path, std::string& error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) error = windows_error(GetLastError(), path);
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
  // Protection changes by whole pages, so neighbouring code is affected too; keeping execute
  // rights lets other threads go on running it during the copy.
  if (!VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &old)) {
    error = windows_error(GetLastError());
    return false;
  }
  std::memcpy(at, bytes, size);
  // VirtualProtect fails without a place for the previous protection, even when nobody needs it.
  DWORD ignored = 0;
  VirtualProtect(at, size, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), at, size);
  return true;
}

bool os_make_no_access(void* at, std::size_t size, std::string& error) {
  DWORD old = 0;
  if (VirtualProtect(at, size, PAGE_NOACCESS, &old)) return true;
  error = windows_error(GetLastError());
  return false;
}

bool os_make_guard(void* at, std::size_t size, std::string& error) {
  DWORD old = 0;
  // The guard works once per page: the first touch raises the exception and clears it, leaving the
  // page read-only.
  if (VirtualProtect(at, size, PAGE_READONLY | PAGE_GUARD, &old)) return true;
  error = windows_error(GetLastError());
  return false;
}

OsMemoryUse os_memory_use() noexcept {
  constexpr DWORD kExecutable =
      PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  OsMemoryUse use;
  auto at = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
  const auto end = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
  while (at < end) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) != sizeof region) break;
    // MEM_PRIVATE leaves out loaded images and mapped files.
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
      use.committed += region.RegionSize;
      // A mask test, because Protect can carry modifier bits such as PAGE_GUARD beside the access
      // value.
      if ((region.Protect & kExecutable) != 0) use.executable += region.RegionSize;
    }
    const auto next = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    // Stops if the address does not advance, for instance after wrapping round, which would
    // otherwise loop forever.
    if (next <= at) break;
    at = next;
  }
  return use;
}

void* os_start_thread(void (*fn)(void*), void* arg, std::string& error) {
  auto* start = new ThreadStart{fn, arg};
  // Once the thread exists, thread_entry owns start and may already have freed it; it is deleted
  // here only when no thread was created.
  HANDLE thread = CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
  if (thread == nullptr) {
    error = windows_error(GetLastError());
    delete start;
  }
  return thread;
}

void os_join_thread(void* thread) noexcept {
  // The handle is closed after the wait and must not be used again.
  WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
  CloseHandle(static_cast<HANDLE>(thread));
}

}  // namespace hostsim
