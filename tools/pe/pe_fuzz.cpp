// libFuzzer target: the PE reader over any bytes. Input that begins with "MZ"
// is the file itself (headers fuzzed); any other input fills the tables of a
// well-formed file instead: its first 12 bytes size the export, exception and
// relocation directories, the rest is .rdata, where all three point (export
// at +0, exception at +0x400, relocations at +0x800), so the fuzzer reaches
// the tables at once. Whatever loads must give tables within the image, and
// a rebase must load again and undo exactly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tools/pe/pe_image.h"
#include "tools/pe/testing/pe_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

using Bytes = std::vector<std::uint8_t>;

// Headers (0x400), .text (rva 0x1000, file 0x400, 0x200 bytes of int3),
// .rdata (rva 0x2000, file 0x600, 0x1000 bytes: the input's).
Bytes with_tables(const std::uint8_t* data, std::size_t size) {
  using namespace pe::testing;
  Bytes f(0x1600, 0);
  write_headers(f, 0x180000000, 0x3000,
                {{".text", 0x200, 0x1000, 0x200, 0x400, kCode},
                 {".rdata", 0x1000, 0x2000, 0x1000, 0x600, kReadOnly}});
  std::uint32_t sizes[3] = {};
  std::memcpy(sizes, data, std::min<std::size_t>(size, sizeof sizes));
  const unsigned dirs[3] = {pe::kExportDirectory, pe::kExceptionDirectory,
                            pe::kBaseRelocationDirectory};
  for (std::uint32_t i = 0; i < 3; ++i)
    set_directory(f, dirs[i], 0x2000 + 0x400 * i, sizes[i] % 0x2000);
  std::memset(f.data() + 0x400, 0xCC, 0x200);
  if (size > sizeof sizes)
    std::memcpy(f.data() + 0x600, data + sizeof sizes,
                std::min<std::size_t>(size - sizeof sizes, 0x1000));
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes file = size >= 2 && data[0] == 'M' && data[1] == 'Z' ? Bytes(data, data + size)
                                                             : with_tables(data, size);
  pe::Image image;
  std::string error;
  // A small limit keeps each run fast; the checks do not depend on it.
  constexpr std::uint64_t kLimit = 1u << 20;
  if (!pe::load_image(file, image, error, kLimit)) {
    check(!error.empty() && image.bytes.empty());
    return 0;
  }
  const std::uint64_t end = image.bytes.size();
  for (const pe::Export& e : pe::exports(image))
    check(e.rva < end && e.name.size() <= pe::kMaxExportName);
  const std::vector<pe::Function> functions = pe::functions(image);
  for (std::size_t i = 0; i < functions.size(); ++i) {
    check(functions[i].begin < functions[i].end && functions[i].end <= end);
    check(pe::executable_at(image, functions[i].begin));
    if (i > 0) check(functions[i - 1].end <= functions[i].begin);
    check(pe::function_at(functions, functions[i].begin) == &functions[i]);
  }
  const std::vector<std::uint32_t> fixups = pe::address_fixups(image);
  check(std::is_sorted(fixups.begin(), fixups.end()));
  check(fixups.size() <= pe::relocations(image).size());
  const pe::Range dir = pe::data_directory(image, pe::kBaseRelocationDirectory);
  check(pe::relocations(image).size() <= dir.end / 2);
  // A rebase that succeeds gives a file that loads at the new base, and the
  // way back gives the file as it was; one that fails leaves it.
  const Bytes before = file;
  constexpr std::uint64_t kElsewhere = 0x7FF612340000;
  if (!pe::rebase(file, kElsewhere, error)) {
    check(file == before);
    return 0;
  }
  pe::Image moved;
  check(pe::load_image(file, moved, error, kLimit) && moved.image_base == kElsewhere);
  // Exactly undone unless fixups overlap each other or the table itself
  // (then their order matters, as it does to the loader).
  bool apart = true;
  for (std::size_t i = 0; i < fixups.size(); ++i) {
    if (i > 0 && fixups[i] - fixups[i - 1] < 8 && fixups[i] != fixups[i - 1]) apart = false;
    if (fixups[i] + 8 > dir.begin && fixups[i] < std::uint64_t{dir.begin} + dir.end) apart = false;
  }
  if (!apart) return 0;
  check(pe::rebase(file, image.image_base, error) && file == before);
  return 0;
}
