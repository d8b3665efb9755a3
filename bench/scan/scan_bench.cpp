// The six start-up signature searches over 64 MiB of real x86-64 machine code
// (the code sections of the 64-bit Windows binaries that Wine installs), beside
// glibc's memmem over the same bytes. Prints the ratio of the two at the end;
// says so when a signature occurs in the code, as that ends both searches early.
#include "scan/byte_pattern.h"
#include "sdk/signatures.h"
#include "tools/pe/pe_image.h"

using namespace scan;

#include <benchmark/benchmark.h>
#include <string.h>  // memmem
#include <unistd.h>  // isatty

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t kRegionSize = std::uint64_t{64} << 20;
constexpr const char* kCodeFolder = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
std::size_t distinct_code_bytes = 0;

// The six start-up signatures, in start-up's order.
constexpr std::string_view kSignatures[] = {
    sdk::kContinueGameSignature.text(), sdk::kLogInfoSignature.text(),
    sdk::kHostFuelKeySignature.text(),  sdk::kHostEnergyKeySignature.text(),
    sdk::kModFuelKeySignature.text(),   sdk::kModEnergyKeySignature.text(),
};

// Appends what the file holds of every code section of a PE file (read by
// the tools' PE reader); false if it is not one.
bool append_code_sections(const std::vector<std::uint8_t>& f, std::vector<std::uint8_t>& out) {
  constexpr std::uint32_t kCode = 0x20;  // IMAGE_SCN_CNT_CODE
  pe::Image image;
  std::string error;
  if (!pe::load_image(f, image, error)) return false;
  for (const pe::Section& s : image.sections) {
    if ((s.characteristics & kCode) == 0) continue;
    const auto from = image.bytes.begin() + s.rva;
    out.insert(out.end(), from, from + std::min(s.virtual_size, s.raw_size));
  }
  return true;
}

// The code sections of every PE file in the folder, in name order: about
// 51 MiB with Debian 12's Wine, so they are repeated up to 64 MiB. Empty when
// the folder holds no code.
std::vector<std::uint8_t> load_code() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kCodeFolder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::uint8_t> code;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    append_code_sections(file, code);
  }
  distinct_code_bytes = code.size();
  if (code.empty()) return code;
  code.reserve(kRegionSize);
  while (code.size() < kRegionSize) {
    const std::size_t take = std::min<std::size_t>(distinct_code_bytes, kRegionSize - code.size());
    code.insert(code.end(), code.begin(), code.begin() + static_cast<std::ptrdiff_t>(take));
  }
  code.resize(kRegionSize);
  return code;
}

const std::vector<std::uint8_t>& region() {
  static const std::vector<std::uint8_t> code = load_code();
  return code;
}

std::vector<std::vector<std::uint8_t>> needles() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const std::string_view text : kSignatures) {
    const BytePattern pattern = parse_pattern(text).value();
    std::vector<std::uint8_t> bytes;
    for (const PatternElement& e : pattern) bytes.push_back(e.value);
    out.push_back(bytes);
  }
  return out;
}

// find_pattern as start-up calls it: the text, parsed on every call.
void BM_find_pattern_six(benchmark::State& state) {
  const auto& code = region();
  for (auto _ : state) {
    for (const std::string_view text : kSignatures) {
      benchmark::DoNotOptimize(find_pattern(text, code.data(), code.size()));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 6 *
                          static_cast<std::int64_t>(code.size()));
}

void BM_memmem_six(benchmark::State& state) {
  const auto& code = region();
  const auto bytes = needles();
  for (auto _ : state) {
    for (const auto& needle : bytes) {
      benchmark::DoNotOptimize(memmem(code.data(), code.size(), needle.data(), needle.size()));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 6 *
                          static_cast<std::int64_t>(code.size()));
}

void BM_find_pattern_one(benchmark::State& state) {
  const auto& code = region();
  const std::string_view text = kSignatures[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(find_pattern(text, code.data(), code.size()));
}

void BM_memmem_one(benchmark::State& state) {
  const auto& code = region();
  const auto needle = needles()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    benchmark::DoNotOptimize(memmem(code.data(), code.size(), needle.data(), needle.size()));
  }
}

BENCHMARK(BM_find_pattern_six)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_memmem_six)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_find_pattern_one)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memmem_one)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's per-iteration times so the ratio can be printed last.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      benchmark::BenchmarkName name = run.run_name;
      name.repetitions.clear();
      times_[name.str()].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratio("six signatures", "BM_find_pattern_six", "BM_memmem_six");
    for (int i = 0; i < 6; ++i) {
      const std::string suffix = "/" + std::to_string(i);
      print_ratio(("signature " + std::to_string(i + 1)).c_str(), "BM_find_pattern_one" + suffix,
                  "BM_memmem_one" + suffix);
    }
  }

 private:
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

  void print_ratio(const char* what, const std::string& ours, const std::string& reference) {
    const auto a = times_.find(ours);
    const auto b = times_.find(reference);
    if (a == times_.end() || b == times_.end()) return;
    std::printf("ratio find_pattern / memmem, %s: %.2f (median of %zu vs %zu runs)\n", what,
                median(a->second) / median(b->second), a->second.size(), b->second.size());
  }

  std::map<std::string, std::vector<double>> times_;
};

// Says where a signature occurs in the code, since a match ends both searches early.
void report_occurrences() {
  const auto& code = region();
  const auto bytes = needles();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const void* hit = memmem(code.data(), code.size(), bytes[i].data(), bytes[i].size());
    if (hit == nullptr) continue;
    std::printf("note: signature %zu occurs at offset 0x%zx of the region\n", i + 1,
                static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - code.data()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (region().empty()) {
    std::fprintf(stderr, "scan_bench: no PE code sections under %s (is wine64 installed?)\n",
                 kCodeFolder);
    return 1;
  }
  std::printf("region: %llu MiB from %.1f MiB of code sections under %s\n",
              static_cast<unsigned long long>(region().size() >> 20),
              static_cast<double>(distinct_code_bytes) / (1 << 20), kCodeFolder);
  report_occurrences();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
