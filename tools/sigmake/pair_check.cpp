// The proof over two builds of one DLL, for its CTest:
//   pair_check strip NEW COPY         COPY = NEW with its export table zeroed (names gone)
//   pair_check rebase FILE COPY BASE  COPY = FILE based at BASE (hex), its relocations applied
//   pair_check run OUT COMMAND...     runs COMMAND, its standard output into OUT; prints
//                                     "time S s, cpu C s, peak M MiB" (wall time, the CPU
//                                     time it used, its resident peak) and exits with its code
//   pair_check score KIND TRUTH SEARCHED MADE PORTED [--enforce] [--figures TEXT] [--misses FILE]
//       the row of `sigmake port --exports` (PORTED) over the pair, scored against
//       TRUTH's exports (NEW as built), MADE being `sigmake make OLD --exports --tsv`
//       and SEARCHED the file port was given as NEW. KIND: minor (an update, also
//       the reversed pair), unrated (a larger step: rates reported, never
//       required), identical or rebased. Exit 1 when a verdict names a
//       wrong place; 3 when --enforce and the rates KIND asks for are not met; 2 when
//       a file does not load or PORTED is empty. A signature made at a place OLD,
//       or NEW, exports under several names is "shared" (ambiguous by rule), in
//       no rate.
//       --misses: the targets a rate counts that port left without their place
//       (survived or broken, OLD's place, NEW's export, port's line), one a line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image_model.h"
#include "maker.h"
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

bool load(const char* path, std::vector<std::uint8_t>& file, pe::Image& image) {
  std::string error;
  if (pe::read_file(path, file, error) && pe::load_image(file, image, error)) return true;
  std::fprintf(stderr, "pair_check: %s: %s\n", path, error.c_str());
  return false;
}

bool save(const char* path, const std::vector<std::uint8_t>& file) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

int strip(const char* from, const char* to) {
  std::vector<std::uint8_t> file;
  pe::Image image;
  if (!load(from, file, image)) return 2;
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
  if (!save(to, file)) return 2;
  std::printf("pair_check: %s: %zu bytes of the export table zeroed\n", to, zeroed);
  return 0;
}

int rebase(const char* from, const char* to, const char* base) {
  std::vector<std::uint8_t> file;
  pe::Image image;
  if (!load(from, file, image)) return 2;
  std::string error;
  const std::uint64_t new_base = std::stoull(base, nullptr, 16);
  if (!pe::rebase(file, new_base, error)) {
    std::fprintf(stderr, "pair_check: %s: %s\n", from, error.c_str());
    return 2;
  }
  if (!save(to, file)) return 2;
  std::printf("pair_check: %s: based at %llx (was %llx), %zu addresses moved\n", to,
              static_cast<unsigned long long>(new_base),
              static_cast<unsigned long long>(image.image_base), pe::address_fixups(image).size());
  return 0;
}

int run(const char* out, char** command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The CPU time is the figure a loaded machine leaves alone: port is one thread.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("time %.2f s, cpu %.2f s, peak %ld MiB\n", seconds, cpu, usage.ru_maxrss / 1024);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Whether the code at `from` is one jmp rel32 to `to`.
bool jumps_to(const pe::Image& image, std::uint64_t from, std::uint64_t to) {
  if (from + 5 > image.bytes.size() || image.bytes[from] != 0xE9) return false;
  std::int32_t displacement = 0;
  std::memcpy(&displacement, image.bytes.data() + from + 1, sizeof displacement);
  return from + 5 + static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement)) == to;
}

double percent(std::size_t part, std::size_t whole) {
  return whole == 0 ? 100.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

int score(int argc, char** argv) {
  const std::string kind = argv[2];
  bool enforce = false;
  std::string figures;
  std::ofstream misses;
  for (int i = 7; i < argc; ++i) {
    if (std::strcmp(argv[i], "--enforce") == 0) enforce = true;
    if (std::strcmp(argv[i], "--misses") == 0 && i + 1 < argc) misses.open(argv[++i]);
    if (std::strcmp(argv[i], "--figures") == 0 && i + 1 < argc) figures = argv[++i];
  }
  std::vector<std::uint8_t> truth_file, searched_file;
  pe::Image truth_image, searched_image;
  if (!load(argv[3], truth_file, truth_image) || !load(argv[4], searched_file, searched_image))
    return 2;
  std::map<std::string, std::uint64_t> truth;
  for (const pe::Export& e : pe::exports(truth_image))
    if (e.kind == pe::ExportKind::code) truth.emplace(e.name, e.rva);

  // OLD's signatures; which of them still match once at their function in
  // NEW (the update left them working), and which broke.
  // Names that share their place with other names (folded code) are
  // ambiguous by rule, in OLD (NEW may keep them apart) as in NEW (one place
  // answers for one target at most): counted aside, in no rate.
  std::map<std::string, std::string> made;
  std::map<std::string, std::string> place_of;
  std::map<std::string, std::size_t> names_at;
  std::ifstream m(argv[5]);
  for (std::string line; std::getline(m, line);) {
    const std::vector<std::string> f = fields(line);
    place_of[f[0]] = f[1];
    ++names_at[f[1]];
    if (f[2] == "made") made.emplace(f[0], f[4]);
  }
  // Of OLD's names, those NEW exports at each place.
  std::map<std::uint64_t, std::size_t> names_at_new;
  for (const auto& [name, place] : place_of) {
    const auto it = truth.find(name);
    if (it != truth.end()) ++names_at_new[it->second];
  }
  std::size_t shared = 0;
  const sigmake::ImageModel searched(searched_image);
  std::vector<std::string> names;
  std::vector<scan::BytePattern> patterns;
  for (const auto& [name, text] : made) {
    const auto in_new = truth.find(name);
    if (in_new != truth.end() &&
        (names_at[place_of[name]] > 1 || names_at_new[in_new->second] > 1)) {
      ++shared;
      continue;
    }
    names.push_back(name);
    patterns.push_back(scan::parse_pattern(text).value_or(scan::BytePattern{}));
  }
  const auto found = searched.find_all_many(patterns, 2);
  std::map<std::string, bool> survived;  // name -> survived (made in OLD, exported by NEW)
  std::vector<std::uint64_t> broken_places;
  std::vector<std::string> broken_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto it = truth.find(names[i]);
    if (it == truth.end()) continue;
    const bool ok = found[i].size() == 1 && found[i][0] == it->second;
    survived[names[i]] = ok;
    if (ok) continue;
    broken_places.push_back(it->second);
    broken_names.push_back(names[i]);
  }
  // Of the broken ones, those whose new place can carry a unique signature.
  const sigmake::ImageModel truth_model(truth_image);
  const std::vector<sigmake::Made> remade = sigmake::make_signatures(truth_model, broken_places);
  std::map<std::string, bool> repairable;
  for (std::size_t i = 0; i < broken_names.size(); ++i)
    repairable[broken_names[i]] = remade[i].made;

  std::map<std::string, std::size_t> count;
  std::size_t targets = 0, wrong = 0, unverifiable = 0, through_thunk = 0;
  std::size_t survived_n = 0, confirmed = 0, broken_n = 0, repairable_n = 0, repaired = 0;
  for (const auto& [name, ok] : survived) (ok ? survived_n : broken_n) += 1;
  for (const auto& [name, ok] : repairable) repairable_n += ok ? 1 : 0;
  std::ifstream p(argv[6]);
  for (std::string line; std::getline(p, line);) {
    const std::vector<std::string> f = fields(line);
    ++targets;
    ++count[f[2]];
    const bool claims = f[2] == "unchanged" || f[2] == "moved" || f[2] == "cannot-make";
    if (!claims || f[3].empty()) continue;
    const auto it = truth.find(f[0]);
    if (it == truth.end()) {
      ++unverifiable;
      std::printf("no such export in NEW: %s\n", line.c_str());
      continue;
    }
    if (f[3].find(',') != std::string::npos || std::stoull(f[3], nullptr, 16) != it->second) {
      // NEW's export a linker's thunk (one jmp rel32) to the very place port
      // named: hooking that place hooks every call the export gets.
      if (f[3].find(',') == std::string::npos &&
          jumps_to(truth_image, it->second, std::stoull(f[3], nullptr, 16))) {
        ++through_thunk;
        std::printf("through NEW's thunk (NEW's export at %llx jumps there): %s\n",
                    static_cast<unsigned long long>(it->second), line.c_str());
        continue;
      }
      ++wrong;
      std::printf("WRONG (NEW's export is at %llx): %s\n",
                  static_cast<unsigned long long>(it->second), line.c_str());
      continue;
    }
    const auto s = survived.find(f[0]);
    if (s == survived.end()) continue;
    if (s->second && f[2] == "unchanged") ++confirmed;
    if (!s->second && f[2] == "moved" && repairable[f[0]] && !f[4].empty()) ++repaired;
  }
  // The targets a rate counts that port left without their place, with its evidence.
  std::ifstream again(argv[6]);
  for (std::string line; misses.is_open() && std::getline(again, line);) {
    const std::vector<std::string> f = fields(line);
    const auto s = survived.find(f[0]);
    if (s == survived.end() || (!s->second && !repairable[f[0]])) continue;
    const bool met = s->second ? f[2] == "unchanged" : f[2] == "moved" && !f[4].empty();
    if (met) continue;
    misses << (s->second ? "survived\t" : "broken\t") << std::hex << place_of[f[0]] << '\t'
           << truth[f[0]] << std::dec << '\t' << line << '\n';
  }
  std::printf(
      "targets %zu, survived %zu confirmed %zu (%.1f%%), broken %zu repairable %zu repaired %zu "
      "(%.1f%%), shared %zu, ambiguous %zu, not found %zu, cannot make %zu, wrong %zu%s%s\n",
      targets, survived_n, confirmed, percent(confirmed, survived_n), broken_n, repairable_n,
      repaired, percent(repaired, repairable_n), shared, count["ambiguous"], count["not-found"],
      count["cannot-make"], wrong, figures.empty() ? "" : ", ", figures.c_str());
  if (unverifiable > 0)
    std::printf("%zu places named for functions NEW does not export (not scored)\n", unverifiable);
  if (through_thunk > 0)
    std::printf("%zu places are the bodies NEW's exports jump to (not wrong, in no rate)\n",
                through_thunk);

  // What the kind of pair must show besides 0 wrong.
  std::string unmet;
  if (kind == "identical" || kind == "rebased") {
    if (broken_n > 0 || confirmed < survived_n)
      unmet = "every signature unchanged at its own place (" + std::to_string(confirmed) + " of " +
              std::to_string(survived_n + broken_n) + ")";
  } else if (percent(confirmed, survived_n) < 99.0 || percent(repaired, repairable_n) < 80.0) {
    unmet = "at least 99% of the survived confirmed and 80% of the repairable repaired";
  }
  if (kind == "unrated") enforce = false;
  if (!unmet.empty())
    std::printf("rates NOT met (%s): %s\n", enforce ? "enforced" : "reported only", unmet.c_str());
  else
    std::printf("rates met\n");
  if (targets == 0) return 2;
  if (wrong > 0) return 1;
  return enforce && !unmet.empty() ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "strip" && argc == 4) return strip(argv[2], argv[3]);
  if (command == "rebase" && argc == 5) return rebase(argv[2], argv[3], argv[4]);
  if (command == "run" && argc >= 4) return run(argv[2], argv + 3);
  if (command == "score" && argc >= 7) return score(argc, argv);
  std::fprintf(stderr,
               "usage: pair_check strip NEW COPY | rebase FILE COPY BASE | run OUT COMMAND... |\n"
               "       score KIND TRUTH SEARCHED MADE PORTED [--enforce] [--figures TEXT] "
               "[--misses FILE]\n");
  return 2;
}
