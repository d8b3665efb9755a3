/*
 * Checks both listings against modules the loader has mapped and against a small image built in
 * memory. The system DLLs supply exports of each kind, and the test's own executable supplies the
 * case without an export directory as well as a real exception directory. The built image allows
 * exception entries to be chosen so that each filter has something to drop.
 */
#include "pe_exports.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The result points into the vector passed in, so that vector must outlive it; null means no such
// name.
const probe::Export* find(const std::vector<probe::Export>& exports, const std::string& name) {
  for (const auto& e : exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(PeExports, TellsCodeForwardedAndDataExportsApart) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto exports = probe::list_exports(kernel32);
  ASSERT_GT(exports.size(), 500u);
  const probe::Export* get_proc = find(exports, "GetProcAddress");
  ASSERT_NE(get_proc, nullptr);
  EXPECT_EQ(get_proc->kind, probe::ExportKind::code);
  // The loader's own lookup serves as an independent answer for the address.
  EXPECT_EQ(get_proc->address,
            reinterpret_cast<const void*>(GetProcAddress(kernel32, "GetProcAddress")));
  int forwarded = 0;
  for (const auto& e : exports) forwarded += e.kind == probe::ExportKind::forwarded;
  EXPECT_GT(forwarded, 0);  // e.g. HeapAlloc, to ntdll

  const auto ntdll = probe::list_exports(GetModuleHandleW(L"ntdll.dll"));
  const probe::Export* code_page = find(ntdll, "NlsAnsiCodePage");
  ASSERT_NE(code_page, nullptr);
  EXPECT_EQ(code_page->kind, probe::ExportKind::data);
}

TEST(PeExports, NoExportDirectoryGivesNothing) {
  EXPECT_TRUE(probe::list_exports(GetModuleHandleW(nullptr)).empty());  // this test's exe
}

// A module image laid out in memory: headers, one executable section at 0x1000
// and one data section at 0x2000 holding the exception directory and the
// unwind data.
struct FakeModule {
  // Zero-filled, so header fields the constructor does not set read as 0. Offsets into the vector
  // serve as RVAs.
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(0x3000, 0);

  FakeModule(const std::vector<IMAGE_RUNTIME_FUNCTION_ENTRY>& entries) {
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(image.data());
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = 0x40;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(image.data() + 0x40);
    nt->Signature = IMAGE_NT_SIGNATURE;
    nt->FileHeader.NumberOfSections = 2;
    // IMAGE_FIRST_SECTION finds the section table through this size, so it has to be set before
    // the sections are filled in.
    nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    dir.VirtualAddress = 0x2000;
    dir.Size = static_cast<DWORD>(entries.size() * sizeof entries[0]);
    IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
    s[0].VirtualAddress = 0x1000;
    s[0].Misc.VirtualSize = 0x1000;
    s[0].Characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
    s[1].VirtualAddress = 0x2000;
    s[1].Misc.VirtualSize = 0x1000;
    s[1].Characteristics = IMAGE_SCN_MEM_READ;
    std::memcpy(image.data() + 0x2000, entries.data(), dir.Size);
    // The unwind bytes lie well behind the entries: six entries of 12 bytes end at 0x2048.
    image[0x2800] = 0x01;              // UNWIND_INFO version 1, no flags
    image[0x2810] = 0x01 | (4u << 3);  // version 1, UNW_FLAG_CHAININFO
  }
  const void* at(std::uint32_t rva) const { return image.data() + rva; }
};

TEST(PeFunctionStarts, ListsEachFunctionStartOnceWithoutChainedFragments) {
  // The entry at 0x2400 has plain unwind data, so only the section check can drop it. The one with
  // 0x2001 is dropped for its odd address before any unwind byte is read.
  const FakeModule m({
      {0x1200, 0x1240, {0x2800}},  // a function
      {0x1100, 0x1180, {0x2800}},  // another, listed out of order
      {0x1180, 0x11A0, {0x2810}},  // a fragment of it: chained unwind info
      {0x11A0, 0x11B0, {0x2001}},  // a fragment by an odd unwind address (an entry)
      {0x1200, 0x1240, {0x2800}},  // listed twice
      {0x2400, 0x2410, {0x2800}},  // not in executable code
  });
  const std::vector<const void*> expected = {m.at(0x1100), m.at(0x1200)};
  EXPECT_EQ(probe::list_function_starts(m.image.data()), expected);
}

TEST(PeFunctionStarts, ThisTestsOwnFunctionsAreListed) {
  const auto starts = probe::list_function_starts(GetModuleHandleW(nullptr));
  ASSERT_GT(starts.size(), 100u);
  // This function is linked into the test executable, so its start must appear in that image's
  // directory.
  const void* here = reinterpret_cast<const void*>(&probe::list_function_starts);
  EXPECT_NE(std::find(starts.begin(), starts.end(), here), starts.end());
}

}  // namespace
