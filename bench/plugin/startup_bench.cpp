// Start-up of KOVI-RovIzo.dll in this process, on this executable's own image
// (laid out as a game's: half the padding code, hostsim's entries, the other
// half, then the key texts), beside the same searches done memmem-style
// (memchr for the first byte, memcmp for the rest) over the same image. Three
// states of the key texts:
//   host keys   the usual start-up: four searches, the two functions half-way
//               through the code, the key texts after it: about three passes;
//   mod keys    left by an earlier run: six searches, about five passes;
//   no keys     six searches, about five passes, answer -4.
// Each round times one init (shutdown untimed) and the same searches by
// memmem; the figures are medians over the rounds.
//   startup_bench [rounds]
//
// None of the six signatures may appear in this image as bytes: the plugin
// searches this very image and takes the first match. The needles are parsed
// from the shared signature texts into heap buffers at run time.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "hostsim/entries.h"
#include "plugin/host_image.h"
#include "scan/byte_pattern.h"
#include "sdk/host_sdk.h"
#include "sdk/signatures.h"

using namespace plugin;

namespace {

constexpr const char* kPluginPath = KOVI_PLUGIN_PATH;

using init_fn = scs_result_t (*)(std::uint32_t, const void*);
using shutdown_fn = void (*)();

// The six signatures' bytes, in start-up's order, parsed from the shared texts.
std::vector<std::vector<std::uint8_t>> startup_needles() {
  std::vector<std::vector<std::uint8_t>> needles;
  for (const sdk::NamedSignature& named : sdk::kStartupSignatures) {
    std::vector<std::uint8_t> bytes;
    const std::optional<scan::BytePattern> pattern = scan::parse_pattern(named.signature.text());
    if (pattern) {
      for (const scan::PatternElement& e : *pattern) bytes.push_back(e.value);
    }
    needles.push_back(bytes);
  }
  return needles;
}

// memmem as C libraries write it for short needles.
const std::uint8_t* memmem_scan(const std::uint8_t* hay, std::size_t size,
                                const std::vector<std::uint8_t>& pin) {
  const std::uint8_t* end = hay + size;
  const std::uint8_t* p = hay;
  while (static_cast<std::size_t>(end - p) >= pin.size()) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, pin[0], static_cast<std::size_t>(end - p)));
    if (p == nullptr || static_cast<std::size_t>(end - p) < pin.size()) return nullptr;
    if (std::memcmp(p, pin.data(), pin.size()) == 0) return p;
    ++p;
  }
  return nullptr;
}

// Start-up's searches, in its order and with its rule for the mod's key texts:
// searched only when a host key text is missing.
std::size_t memmem_startup(const HostImage& image,
                           const std::vector<std::vector<std::uint8_t>>& pins) {
  std::size_t found = 0;
  auto search = [&](std::size_t n) {
    const bool hit = memmem_scan(image.base, image.size, pins[n]) != nullptr;
    found += hit ? 1u : 0u;
    return hit;
  };
  search(0);
  search(1);
  const bool fuel = search(2);
  const bool energy = search(3);
  if (!fuel || !energy) {
    search(4);
    search(5);
  }
  return found;
}

void write_text(const char* at, const std::vector<std::uint8_t>& bytes) {
  DWORD old = 0;
  void* place = const_cast<char*>(at);
  VirtualProtect(place, bytes.size(), PAGE_READWRITE, &old);
  std::memcpy(place, bytes.data(), bytes.size());
  VirtualProtect(place, bytes.size(), old, &old);
}

int g_log_lines = 0;
void host_log(std::int32_t, const char*) {
  ++g_log_lines;
}

double now_ms() {
  return bench::now_ns() / 1e6;
}

}  // namespace

// The host's side of hostsim's entries; the benchmark loads no game.
extern "C" void hostsim_game_load(std::uint64_t) {}
extern "C" int hostsim_console_write(int, const char*, va_list) {
  return 0;
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  HMODULE plugin = LoadLibraryA(kPluginPath);
  if (plugin == nullptr) {
    std::fprintf(stderr, "startup_bench: cannot load %s (error %lu)\n", kPluginPath,
                 GetLastError());
    return 1;
  }
  const auto init = reinterpret_cast<init_fn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "scs_telemetry_init")));
  const auto shutdown = reinterpret_cast<shutdown_fn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "scs_telemetry_shutdown")));
  if (init == nullptr || shutdown == nullptr) {
    std::fprintf(stderr, "startup_bench: %s lacks its entry points\n", kPluginPath);
    return 1;
  }

  const std::vector<std::vector<std::uint8_t>> pins = startup_needles();
  const HostImage image = main_host_image();
  TelemetryInitParams params{"Simulated", "sim", 1, 0, &host_log};

  struct State {
    const char* name;
    std::vector<std::uint8_t> fuel, energy;
    scs_result_t expected;
  };
  std::vector<std::uint8_t> no_fuel = pins[2], no_energy = pins[3];
  no_fuel[0] = 'x';
  no_energy[0] = 'x';
  const State states[] = {
      {"host keys", pins[2], pins[3], SCS_RESULT_ok},
      {"mod keys ", pins[4], pins[5], SCS_RESULT_ok},
      {"no keys  ", no_fuel, no_energy, SCS_RESULT_not_found},
  };

  std::printf("image: %.1f MiB (SizeOfImage %llu bytes), %d rounds, plugin %s\n",
              static_cast<double>(image.size) / (1024.0 * 1024.0),
              static_cast<unsigned long long>(image.size), rounds, kPluginPath);
  std::size_t sink = 0;
  for (const State& state : states) {
    write_text(hostsim_fuel_key, state.fuel);
    write_text(hostsim_energy_key, state.energy);
    std::vector<double> init_ms, memmem_ms, ratios;
    for (int r = -1; r < rounds; ++r) {  // round -1 warms up
      const double t0 = now_ms();
      const scs_result_t result = init(0x00010000, &params);
      const double t1 = now_ms();
      shutdown();
      if (result != state.expected) {
        std::fprintf(stderr, "startup_bench: init answered %d in state '%s'\n", result, state.name);
        return 1;
      }
      const double t2 = now_ms();
      sink += memmem_startup(image, pins);
      const double t3 = now_ms();
      if (r < 0) continue;
      init_ms.push_back(t1 - t0);
      memmem_ms.push_back(t3 - t2);
      ratios.push_back((t1 - t0) / (t3 - t2));
    }
    std::printf("%s  init %8.3f ms   same searches by memmem %8.3f ms   ratio %.2f\n", state.name,
                bench::median(init_ms), bench::median(memmem_ms), bench::median(ratios));
  }
  // Put the host's keys back, as the image had them.
  write_text(hostsim_fuel_key, pins[2]);
  write_text(hostsim_energy_key, pins[3]);

  // One whole pass of each, for the per-byte cost: a needle that is nowhere.
  std::vector<std::uint8_t> absent = pins[5];
  absent[0] = 'x';
  std::vector<double> pass_ms;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now_ms();
    sink += memmem_scan(image.base, image.size, absent) != nullptr ? 1u : 0u;
    pass_ms.push_back(now_ms() - t0);
  }
  std::printf("one full pass by memmem: %.3f ms (%.2f GB/s); sink %zu, log lines %d\n",
              bench::median(pass_ms),
              static_cast<double>(image.size) / bench::median(pass_ms) / 1e6, sink % 10,
              g_log_lines % 10);
  FreeLibrary(plugin);
  return 0;
}
