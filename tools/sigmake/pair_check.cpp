// The proof over two successive builds of one DLL, for its CTest:
//   pair_check strip NEW COPY        COPY = NEW with its export table zeroed (names gone)
//   pair_check score NEW MADE PORTED the table of `sigmake port --exports` (PORTED) against
//                                    NEW's real exports; MADE is `sigmake make OLD --exports
//                                    --tsv`. Exit 1 when a verdict names a wrong place.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/pe/pe_image.h"

namespace {

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string f;
  while (std::getline(in, f, '\t')) out.push_back(f);
  while (out.size() < 5) out.emplace_back();
  return out;
}

int strip(const char* from, const char* to) {
  std::vector<std::uint8_t> file;
  std::string error;
  pe::Image image;
  if (!pe::read_file(from, file, error) || !pe::load_image(file, image, error)) {
    std::fprintf(stderr, "pair_check: %s: %s\n", from, error.c_str());
    return 2;
  }
  const pe::Range dir = pe::data_directory(image, pe::kExportDirectory);
  std::size_t zeroed = 0;
  for (std::uint64_t rva = dir.begin; rva < std::uint64_t{dir.begin} + dir.end; ++rva) {
    std::uint64_t at = 0;
    if (!pe::file_offset(image, rva, at)) continue;
    file[at] = 0;
    ++zeroed;
  }
  // And the directory entry itself (optional header + 112).
  std::uint32_t nt = 0;
  std::memcpy(&nt, file.data() + 0x3C, 4);
  std::memset(file.data() + nt + 24 + 112, 0, 8);
  std::ofstream out(to, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) return 2;
  std::printf("pair_check: %s: %zu bytes of the export table zeroed\n", to, zeroed);
  return 0;
}

int score(const char* new_file, const char* made_tsv, const char* ported_tsv) {
  std::vector<std::uint8_t> file;
  std::string error;
  pe::Image image;
  if (!pe::read_file(new_file, file, error) || !pe::load_image(file, image, error)) {
    std::fprintf(stderr, "pair_check: %s: %s\n", new_file, error.c_str());
    return 2;
  }
  std::map<std::string, std::uint64_t> truth;
  for (const pe::Export& e : pe::exports(image))
    if (e.kind == pe::ExportKind::code) truth.emplace(e.name, e.rva);
  std::size_t made = 0;
  std::ifstream m(made_tsv);
  for (std::string line; std::getline(m, line);) made += fields(line)[2] == "made" ? 1 : 0;

  std::map<std::string, std::size_t> count;
  std::size_t targets = 0, wrong = 0, gone = 0;
  std::ifstream p(ported_tsv);
  for (std::string line; std::getline(p, line);) {
    const std::vector<std::string> f = fields(line);
    ++targets;
    ++count[f[2]];
    const bool claims = f[2] == "unchanged" || f[2] == "moved" || f[2] == "cannot-make";
    if (!claims || f[3].empty()) continue;
    const auto it = truth.find(f[0]);
    if (it == truth.end()) {
      ++gone;
      std::printf("no such export in NEW: %s\n", line.c_str());
      continue;
    }
    if (std::stoull(f[3], nullptr, 16) == it->second) {
      ++count[f[2] + " and right"];
      continue;
    }
    ++wrong;
    std::printf("WRONG (NEW's export is at %llx): %s\n",
                static_cast<unsigned long long>(it->second), line.c_str());
  }
  std::printf(
      "targets %zu, made %zu, unchanged %zu (right %zu), moved %zu (right %zu), ambiguous %zu, "
      "not found %zu, cannot make %zu (right %zu), not exported by NEW %zu, wrong %zu\n",
      targets, made, count["unchanged"], count["unchanged and right"], count["moved"],
      count["moved and right"], count["ambiguous"], count["not-found"], count["cannot-make"],
      count["cannot-make and right"], gone, wrong);
  return wrong == 0 && targets > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "strip" && argc == 4) return strip(argv[2], argv[3]);
  if (command == "score" && argc == 5) return score(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: pair_check strip NEW COPY | pair_check score NEW MADE PORTED\n");
  return 2;
}
