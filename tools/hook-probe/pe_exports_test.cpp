#include "pe_exports.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
