// sigmake's speed, one core, on the update pair of the proof corpus (two
// successive builds of one DLL built by Microsoft's compiler):
//   make of one function on a 64 MiB image (the old build padded with more
//   real code), beside one plain search of the same image for its signature;
//   port of six signatures between the two builds padded to 64 MiB each;
//   port of every export between the two builds as they are, and where its
//   time goes; the same as the command runs it (`sigmake port --exports`),
//   with its peak memory.
// Figures are medians of a few rounds; the ratios are taken within one run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "maker.h"
#include "porter.h"
#include "tools/pe/pe_image.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kGameSize = std::uint64_t{64} << 20;
constexpr int kRounds = 5;

double seconds_of(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

template <typename F>
double median_seconds(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(seconds_of(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

bool load(const char* path, pe::Image& image) {
  std::vector<std::uint8_t> file;
  std::string error;
  if (pe::read_file(path, file, error) && pe::load_image(file, image, error)) return true;
  std::fprintf(stderr, "sigmake_bench: %s: %s\n", path, error.c_str());
  return false;
}

// The code sections of Wine's 64-bit DLLs (other code than the pair's), in
// name order.
std::vector<std::uint8_t> filler_code() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::uint8_t> code;
  for (const auto& f : files) {
    std::vector<std::uint8_t> file;
    std::string error;
    pe::Image image;
    if (!pe::read_file(f.c_str(), file, error) || !pe::load_image(file, image, error)) continue;
    for (const pe::Section& s : image.sections) {
      if (!s.executable()) continue;
      code.insert(code.end(), image.bytes.begin() + s.rva,
                  image.bytes.begin() + s.rva + s.virtual_size);
    }
    if (code.size() >= kGameSize) break;
  }
  return code;
}

// The image grown to 64 MiB by one more code section of other real code
// (repeated if need be): a game's size around the functions looked for.
pe::Image padded(const pe::Image& image, const std::vector<std::uint8_t>& code) {
  pe::Image out = image;
  const std::uint64_t from = (image.bytes.size() + 0xFFFF) & ~std::uint64_t{0xFFFF};
  out.bytes.resize(kGameSize);
  for (std::uint64_t at = from; at < kGameSize && !code.empty(); at += code.size())
    std::memcpy(out.bytes.data() + at, code.data(),
                std::min<std::uint64_t>(code.size(), kGameSize - at));
  out.sections.push_back({".pad", static_cast<std::uint32_t>(from),
                          static_cast<std::uint32_t>(kGameSize - from), 0x60000020});
  return out;
}

// A run in a child process: its time, its peak resident memory (the child
// starts with what this process holds: an upper bound) and its exit code.
struct ChildRun {
  double seconds = 0;
  long peak_mib = 0;
  int code = -1;
};

template <typename F>
ChildRun in_child(F&& f) {
  ChildRun r;
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child < 0) return r;
  if (child == 0) _exit(f());
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return r;
  r.seconds = seconds_of(start);
  r.peak_mib = usage.ru_maxrss / 1024;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<pe::Export> code_exports(const pe::Image& image) {
  std::vector<pe::Export> out;
  for (pe::Export& e : pe::exports(image))
    if (e.kind == pe::ExportKind::code) out.push_back(std::move(e));
  return out;
}

}  // namespace

int main() {
  // SIGMAKE_BENCH_OLD and SIGMAKE_BENCH_NEW name another pair (a slow one of
  // the proof corpus, say) in place of the update pair.
  const char* old_path = std::getenv("SIGMAKE_BENCH_OLD");
  const char* new_path = std::getenv("SIGMAKE_BENCH_NEW");
  if (old_path == nullptr || new_path == nullptr) {
    old_path = KOVI_UPDATE_PAIR_OLD;
    new_path = KOVI_UPDATE_PAIR_NEW;
  }
  if (std::strlen(old_path) == 0 || !std::filesystem::exists(old_path) ||
      !std::filesystem::exists(new_path)) {
    std::fprintf(stderr, "sigmake_bench: the update pair is missing: run scripts/bootstrap\n");
    return 1;
  }
  // The command itself over the pair (NEW's exports are not read by it),
  // first: its child starts small. SIGMAKE_BEFORE names another build of
  // the command (today's, say) to run beside it, turn about.
  const char* before = std::getenv("SIGMAKE_BEFORE");
  auto run_command = [&](const char* sigmake) {
    return in_child([&] {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 1);
      execl(sigmake, sigmake, "port", old_path, new_path, "--exports", static_cast<char*>(nullptr));
      return 127;
    });
  };
  for (int round = 0; round < (before != nullptr ? 3 : 1); ++round) {
    const ChildRun command = run_command(KOVI_SIGMAKE);
    std::printf(
        "sigmake port --exports over the pair (the command): %.2f s, peak %ld MiB, exit %d\n",
        command.seconds, command.peak_mib, command.code);
    if (before == nullptr) continue;
    const ChildRun other = run_command(before);
    std::printf("  SIGMAKE_BEFORE: %.2f s, peak %ld MiB, exit %d (ratios %.2f and %.2f)\n",
                other.seconds, other.peak_mib, other.code, command.seconds / other.seconds,
                static_cast<double>(command.peak_mib) / static_cast<double>(other.peak_mib));
  }

  pe::Image old_image, new_image;
  auto start = Clock::now();
  if (!load(old_path, old_image) || !load(new_path, new_image)) return 1;
  const double read_both = seconds_of(start);
  const std::vector<std::uint8_t> filler = filler_code();
  const pe::Image old_game = padded(old_image, filler);
  const pe::Image new_game = padded(new_image, filler);
  const std::vector<pe::Export> exports = code_exports(old_image);

  // make: the first exported function with a signature, on the 64 MiB image.
  const sigmake::ImageModel old_game_model(old_game);
  std::uint64_t target = 0;
  sigmake::Made made;
  for (const pe::Export& e : exports) {
    made = sigmake::make_signature(old_game_model, e.rva);
    if (made.made && made.pattern.size() >= 16) {
      target = e.rva;
      break;
    }
  }
  const double make_one =
      median_seconds(kRounds, [&] { sigmake::make_signature(old_game_model, target); });
  const double search_one =
      median_seconds(kRounds, [&] { old_game_model.find_all(made.pattern, 2); });
  std::printf(
      "make of one function (+%llx, %zu bytes) on a %llu MiB image: %.3f s "
      "(one search of the image for its signature: %.3f s, ratio %.2f)\n",
      static_cast<unsigned long long>(target), made.pattern.size(),
      static_cast<unsigned long long>(kGameSize >> 20), make_one, search_one,
      make_one / search_one);

  // port of six signatures between the two 64 MiB images: the signatures made
  // for six exports (every tenth) in OLD.
  std::vector<sigmake::PortTarget> six;
  for (std::size_t i = 0; i < exports.size() && six.size() < 6; i += 10) {
    const sigmake::Made m = sigmake::make_signature(old_game_model, exports[i].rva);
    if (m.made) six.push_back({exports[i].name, m.text, 0});
  }
  std::vector<sigmake::Ported> ported;
  const double port_six = median_seconds(3, [&] {
    const sigmake::ImageModel o(old_game), n(new_game);
    const sigmake::Porter porter(o, n);
    ported = porter.port(six);
  });
  std::size_t certain = 0;
  for (const sigmake::Ported& p : ported)
    certain += p.verdict == sigmake::Verdict::unchanged || p.verdict == sigmake::Verdict::moved;
  const ChildRun six_alone = in_child([&] {
    const sigmake::ImageModel o(old_game), n(new_game);
    return sigmake::Porter(o, n).port(six).size() == six.size() ? 0 : 1;
  });
  std::printf(
      "port of six signatures between two %llu MiB images: %.2f s (%zu of 6 with a certain "
      "place); once more in a child: %.2f s, peak %ld MiB with this process's images\n",
      static_cast<unsigned long long>(kGameSize >> 20), port_six, certain, six_alone.seconds,
      six_alone.peak_mib);

  // port --exports over the pair as it is, and its parts.
  // As `sigmake port --exports` gives them: with the other names of each place.
  std::map<std::uint64_t, std::size_t> names;
  for (const pe::Export& e : exports) ++names[e.rva];
  std::vector<sigmake::PortTarget> all;
  for (const pe::Export& e : exports) all.push_back({e.name, "", e.rva, names[e.rva] - 1});
  start = Clock::now();
  const sigmake::ImageModel o(old_image), n(new_image);
  const double models = seconds_of(start);
  start = Clock::now();
  const sigmake::FunctionIndex oi(o), ni(n);
  const double indexes = seconds_of(start);
  start = Clock::now();
  const sigmake::FunctionMatch match = sigmake::match_functions(oi, ni);
  const double anchoring = seconds_of(start);
  std::size_t matched = 0;
  for (std::int32_t j : match.old_to_new) matched += j >= 0 ? 1 : 0;
  std::vector<std::uint64_t> rvas;
  for (const pe::Export& e : exports) rvas.push_back(e.rva);
  start = Clock::now();
  const std::vector<sigmake::Made> made_old = sigmake::make_signatures(o, rvas);
  const double make_all = seconds_of(start);
  std::vector<scan::BytePattern> patterns;
  for (const sigmake::Made& m : made_old)
    if (m.made) patterns.push_back(m.pattern);
  start = Clock::now();
  n.find_all_many(patterns, 3);
  const double search_all = seconds_of(start);
  start = Clock::now();
  const sigmake::Porter porter(o, n);
  const std::vector<sigmake::Ported> everything = porter.port(all);
  const double port_all = seconds_of(start);
  std::printf(
      "port --exports over the pair (%zu exports, files of %.0f and %.0f MiB): %.2f s, "
      "reading both files %.2f s besides\n",
      all.size(), static_cast<double>(std::filesystem::file_size(old_path)) / (1 << 20),
      static_cast<double>(std::filesystem::file_size(new_path)) / (1 << 20), port_all, read_both);
  std::printf(
      "  where it goes: layouts, fixups and function tables %.2f s; decoding and masking "
      "every function of both (%zu + %zu) %.2f s; matching them one to one (%zu pairs) %.2f s; "
      "making every export's signature in OLD %.2f s; searching NEW for them %.2f s; "
      "the rest (comparisons, callers, making in NEW) %.2f s\n",
      models, oi.shapes().size(), ni.shapes().size(), indexes, matched, anchoring, make_all,
      search_all, std::max(0.0, port_all - models - indexes - anchoring - make_all - search_all));

  // The wildcard policy, measured: for each, how many exports get a signature
  // in OLD, how many of those still match once in NEW at the export of the
  // same name (and how many once elsewhere: a wrong function), and what port
  // makes of all of them.
  std::map<std::string, std::uint64_t> truth;
  for (const pe::Export& e : code_exports(new_image)) truth.emplace(e.name, e.rva);
  const std::pair<const char*, sigmake::WildcardPolicy> policies[] = {
      {"raw bytes", sigmake::WildcardPolicy::raw},
      {"addresses", sigmake::WildcardPolicy::addresses},
      {"every branch", sigmake::WildcardPolicy::branches}};
  std::printf("wildcard policy on the pair (%zu exported code functions):\n", exports.size());
  for (const auto& [label, policy] : policies) {
    const sigmake::ImageModel po(old_image, policy), pn(new_image, policy);
    const std::vector<sigmake::Made> m = sigmake::make_signatures(po, rvas);
    std::vector<scan::BytePattern> ps;
    std::vector<std::size_t> of;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (!m[i].made) continue;
      ps.push_back(m[i].pattern);
      of.push_back(i);
    }
    const auto found = pn.find_all_many(ps, 2);
    std::size_t survived = 0, elsewhere = 0;
    for (std::size_t k = 0; k < of.size(); ++k) {
      const auto it = truth.find(exports[of[k]].name);
      if (found[k].size() != 1 || it == truth.end()) continue;
      (found[k][0] == it->second ? survived : elsewhere) += 1;
    }
    const sigmake::Porter pp(po, pn);
    // A place named for a function NEW exports under another name (its
    // parameters changed) cannot be scored: counted aside.
    std::size_t right = 0, wrong = 0, unscored = 0, ambiguous = 0, none = 0;
    for (const sigmake::Ported& r : pp.port(all)) {
      if (r.verdict == sigmake::Verdict::ambiguous) ++ambiguous;
      if (r.verdict == sigmake::Verdict::not_found) ++none;
      if (r.new_offsets.size() != 1 || r.verdict == sigmake::Verdict::ambiguous) continue;
      const auto it = truth.find(r.name);
      if (it == truth.end()) {
        ++unscored;
        continue;
      }
      (it->second == r.new_offsets[0] ? right : wrong) += 1;
    }
    std::printf(
        "  %-12s made %zu; survived %zu (%.1f%% of made), once elsewhere %zu; port: right %zu, "
        "wrong %zu, not exported by NEW %zu, ambiguous %zu, not found %zu\n",
        label, of.size(), survived,
        100.0 * static_cast<double>(survived) / static_cast<double>(of.size()), elsewhere, right,
        wrong, unscored, ambiguous, none);
  }
  return 0;
}
