// Writes the hostile files of sigmake's bad-input test into a folder: small
// files (under 10 MB) whose tables ask for far more work than they hold.
//   bad_input_files DIR
//   names.dll       200000 export names of one function, each pointing into
//                   one 8 MB run of letters without a NUL
//   names_many.dll  the same run named by 65535 functions, a name each
//   unwind.dll      500 exception-table entries from successive places to
//                   the end of a 64 MiB .text
//   zeros.dll       SizeOfImage 1 GiB of zeros, 1000 exports in it
//   zeros_text.dll  a .text of 4 MiB of zeros that the file does not hold
//   equal.dll       65535 equal functions, each exported
//   equal4.dll      4 of them (f0 to f3, at 1000, 1040, 1080, 10c0), for
//                   the scorer's own test
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/pe/testing/pe_file.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using pe::testing::put;

struct Section {
  const char* name;
  std::uint32_t rva;
  std::uint32_t virtual_size;
  Bytes raw;  ///< what the file holds of it
  std::uint32_t characteristics;
};

using pe::testing::kCode;
constexpr std::uint32_t kData = pe::testing::kReadOnly;
constexpr unsigned kExport = 0, kException = 3;

// A PE32+ x86-64 file: headers in 0x400 bytes, then each section's bytes.
Bytes pe_file(
    std::uint32_t size_of_image, const std::vector<Section>& sections,
    const std::vector<std::pair<unsigned, std::pair<std::uint32_t, std::uint32_t>>>& dirs) {
  Bytes f(pe::testing::kSizeOfHeaders, 0);
  std::vector<pe::testing::SectionHeader> headers;
  for (const Section& s : sections) {
    const auto at = static_cast<std::uint32_t>((f.size() + 0x1FF) & ~std::size_t{0x1FF});
    headers.push_back({s.name, s.virtual_size, s.rva, static_cast<std::uint32_t>(s.raw.size()), at,
                       s.characteristics});
    f.resize(at);
    f.insert(f.end(), s.raw.begin(), s.raw.end());
  }
  pe::testing::write_headers(f, 0x180000000, size_of_image, headers, 0x200);
  for (const auto& [index, dir] : dirs) pe::testing::set_directory(f, index, dir.first, dir.second);
  return f;
}

// Some code to sign at 0x1000: a function that stands out in a run of zeros.
Bytes some_code() {
  return {0x48, 0x89, 0x5C, 0x24, 0x08,  // mov [rsp+8], rbx
          0x48, 0x83, 0xEC, 0x20,        // sub rsp, 20h
          0xB8, 0x2A, 0x00, 0x00, 0x00,  // mov eax, 2Ah
          0x48, 0x83, 0xC4, 0x20,        // add rsp, 20h
          0xC3};                         // ret
}

// An export directory at `rva` (in .rdata's bytes `b`, which begin at
// `base`): `functions` entries all at `code`, names[i] -> ordinal index of[i].
void export_table(Bytes& b, std::uint32_t base, std::uint32_t functions, std::uint32_t code,
                  const std::vector<std::uint32_t>& names, const std::vector<std::uint16_t>& of,
                  std::uint32_t functions_at, std::uint32_t names_at, std::uint32_t ordinals_at) {
  put<std::uint32_t>(b, 16, 1);  // ordinal base
  put<std::uint32_t>(b, 20, functions);
  put<std::uint32_t>(b, 24, static_cast<std::uint32_t>(names.size()));
  put<std::uint32_t>(b, 28, functions_at);
  put<std::uint32_t>(b, 32, names_at);
  put<std::uint32_t>(b, 36, ordinals_at);
  for (std::uint32_t i = 0; i < functions; ++i) put(b, functions_at - base + 4 * i, code);
  for (std::size_t i = 0; i < names.size(); ++i) {
    put(b, names_at - base + 4 * i, names[i]);
    put(b, ordinals_at - base + 2 * i, of[i]);
  }
}

Bytes names_file(std::uint32_t functions, std::size_t count) {
  constexpr std::uint32_t kRdata = 0x2000, kRun = 8u << 20;
  const std::uint32_t functions_at = kRdata + 0x100;
  const std::uint32_t names_at = functions_at + 4 * functions;
  const auto ordinals_at = static_cast<std::uint32_t>(names_at + 4 * count);
  const auto run_at = static_cast<std::uint32_t>(ordinals_at + 2 * count);
  std::vector<std::uint32_t> names;
  std::vector<std::uint16_t> of;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(run_at + static_cast<std::uint32_t>(i * 37 % (kRun / 2)));
    of.push_back(static_cast<std::uint16_t>(i % functions));
  }
  Bytes rdata;
  export_table(rdata, kRdata, functions, 0x1000, names, of, functions_at, names_at, ordinals_at);
  rdata.resize(run_at - kRdata + kRun, 'A');  // the run: .rdata ends without a NUL
  std::fill(rdata.begin() + (run_at - kRdata), rdata.end(), 'A');
  const auto rdata_size = static_cast<std::uint32_t>(rdata.size());
  const std::uint32_t image = (kRdata + rdata_size + 0xFFF) & ~0xFFFu;
  return pe_file(image,
                 {{".text", 0x1000, 0x1000, some_code(), kCode},
                  {".rdata", kRdata, rdata_size, std::move(rdata), kData}},
                 {{kExport, {kRdata, 40}}});
}

Bytes unwind_file() {
  constexpr std::uint32_t kTextSize = 64u << 20, kRdata = 0x1000 + kTextSize;
  constexpr std::uint32_t kEntries = 500, kUnwind = kRdata + 0x10;
  Bytes rdata(0x20 + 12 * kEntries, 0);
  rdata[0x10] = 0x01;  // UNWIND_INFO version 1, no flags
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    put<std::uint32_t>(rdata, 0x20 + 12 * i, 0x1000 + 16 * i);
    put<std::uint32_t>(rdata, 0x20 + 12 * i + 4, 0x1000 + kTextSize);
    put<std::uint32_t>(rdata, 0x20 + 12 * i + 8, kUnwind);
  }
  const auto size = static_cast<std::uint32_t>(rdata.size());
  return pe_file(kRdata + 0x2000,
                 {{".text", 0x1000, kTextSize, some_code(), kCode},
                  {".rdata", kRdata, size, std::move(rdata), kData}},
                 {{kException, {kRdata + 0x20, 12 * kEntries}}});
}

Bytes zeros_file() {
  constexpr std::uint32_t kImage = 1u << 30, kRdata = kImage - 0x10000, kCount = 1000;
  Bytes rdata;
  std::vector<std::uint32_t> names;
  std::vector<std::uint16_t> of;
  const std::uint32_t functions_at = kRdata + 0x100, names_at = functions_at + 4 * kCount;
  const std::uint32_t ordinals_at = names_at + 4 * kCount, text_at = ordinals_at + 2 * kCount;
  export_table(rdata, kRdata, kCount, 0, {}, {}, functions_at, names_at, ordinals_at);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    put<std::uint32_t>(rdata, functions_at - kRdata + 4 * i, 0x2000 + 0x1000 * i);
    const std::string name = "f" + std::to_string(i);
    const auto at = static_cast<std::uint32_t>(text_at + 8 * i);
    put(rdata, names_at - kRdata + 4 * i, at);
    put(rdata, ordinals_at - kRdata + 2 * i, static_cast<std::uint16_t>(i));
    rdata.resize(std::max<std::size_t>(rdata.size(), at - kRdata + 8), 0);
    std::memcpy(rdata.data() + (at - kRdata), name.c_str(), name.size() + 1);
  }
  put<std::uint32_t>(rdata, 24, kCount);
  const auto size = static_cast<std::uint32_t>(rdata.size());
  return pe_file(kImage,
                 {{".text", 0x1000, kRdata - 0x1000, some_code(), kCode},
                  {".rdata", kRdata, size, std::move(rdata), kData}},
                 {{kExport, {kRdata, 40}}});
}

Bytes zeros_text_file() {
  constexpr std::uint32_t kText = 4u << 20;
  return pe_file(0x1000 + kText, {{".text", 0x1000, kText, {}, kCode}}, {});
}

// `count` equal functions, one every 64 bytes of .text, each exported (f0,
// f1, ...) and in the exception table.
Bytes equal_file(std::uint32_t count) {
  const std::uint32_t text_size = count * 64;
  Bytes text(text_size, 0xCC);
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes c = some_code();
    std::memcpy(text.data() + 64 * i, c.data(), c.size());
  }
  const std::uint32_t rdata = (0x1000 + text_size + 0xFFF) & ~0xFFFu;
  Bytes r;
  const std::uint32_t functions_at = rdata + 0x100, names_at = functions_at + 4 * count;
  const std::uint32_t ordinals_at = names_at + 4 * count, strings = ordinals_at + 2 * count;
  const std::uint32_t pdata = strings + 12 * count, unwind = pdata + 12 * count;
  r.resize(unwind - rdata + 16, 0);
  r[unwind - rdata] = 1;
  put<std::uint32_t>(r, 16, 1);
  put<std::uint32_t>(r, 20, count);
  put<std::uint32_t>(r, 24, count);
  put<std::uint32_t>(r, 28, functions_at);
  put<std::uint32_t>(r, 32, names_at);
  put<std::uint32_t>(r, 36, ordinals_at);
  for (std::uint32_t i = 0; i < count; ++i) {
    put<std::uint32_t>(r, functions_at - rdata + 4 * i, 0x1000 + 64 * i);
    put<std::uint32_t>(r, names_at - rdata + 4 * i, strings + 12 * i);
    put<std::uint16_t>(r, ordinals_at - rdata + 2 * i, static_cast<std::uint16_t>(i));
    const std::string n = "f" + std::to_string(i);
    std::memcpy(r.data() + strings - rdata + 12 * i, n.c_str(), n.size() + 1);
    put<std::uint32_t>(r, pdata - rdata + 12 * i, 0x1000 + 64 * i);
    put<std::uint32_t>(r, pdata - rdata + 12 * i + 4, 0x1000 + 64 * i + 19);
    put<std::uint32_t>(r, pdata - rdata + 12 * i + 8, unwind);
  }
  const auto size = static_cast<std::uint32_t>(r.size());
  return pe_file((rdata + size + 0xFFF) & ~0xFFFu,
                 {{".text", 0x1000, text_size, std::move(text), kCode},
                  {".rdata", rdata, size, std::move(r), kData}},
                 {{kExport, {rdata, 40}}, {kException, {pdata, 12 * count}}});
}

bool write(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bad_input_files DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok =
      write(dir + "/names.dll", names_file(1, 200000)) &&
      write(dir + "/names_many.dll", names_file(65535, 65535)) &&
      write(dir + "/unwind.dll", unwind_file()) && write(dir + "/zeros.dll", zeros_file()) &&
      write(dir + "/zeros_text.dll", zeros_text_file()) &&
      write(dir + "/equal.dll", equal_file(65535)) && write(dir + "/equal4.dll", equal_file(4));
  if (!ok) std::fprintf(stderr, "bad_input_files: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
