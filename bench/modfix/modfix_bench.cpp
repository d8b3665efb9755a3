// Per-line cost of log_info_detour on lines that are not mod-list lines, beside
// the host's own log_info called bare. The stand-in host function is hooked
// with the real engine, as in the game: the hooked side pays the entry jump,
// the detour and the trampoline; the bare side runs with the hook disabled. Both run interleaved in
// short rounds, so each pair of rounds shares the machine's load; the ratio is the median of the
// per-round ratios, the times the median of each side.
//
// The host's formatting cost depends by tens of percent on where its frame
// lands on the stack (aliasing between its stack and its output buffer), and
// the detour's own frame moves the host's by 176 bytes. So every round runs
// both sides at a different stack depth, walking every 16-byte offset in a
// 4 KiB span, and the figures are taken over all of them.
//   modfix_bench [rounds] [calls-per-round]
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/timing.h"
#include "hook/inline_hook.h"
#include "modfix/console_watch.h"
#include "modfix/plugin_state.h"

using namespace modfix;

namespace {

using variadic_log_info = std::uint64_t (*)(const char*, ...);

char g_console[512];

// Stands in for the host's console logger: it formats the line, as any
// logger must, and keeps it.
__attribute__((noinline)) std::uint64_t host_log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(g_console, sizeof g_console, format, args);
  va_end(args);
  return static_cast<std::uint64_t>(length);
}

// Ordinary loading lines: none begins with "[mods]" or the end-of-loading marker.
void write_lines(variadic_log_info log_info, int calls, std::uint64_t& sink) {
  for (int i = 0; i < calls; i += 4) {
    sink += log_info("[sound] Loaded bank %s (%d events)", "vehicle_engine", i);
    sink += log_info("[physics] Step %d took %.3f ms", i, 0.125);
    sink += log_info("[bullet] Creating world with %d bodies", i);
    sink += log_info("[core] Streaming sector %d,%d (%s)", i, -i, "europe");
  }
}

double nanoseconds_per_line(variadic_log_info log_info, int calls, std::size_t depth,
                            std::uint64_t& sink) {
  volatile char* pad = static_cast<volatile char*>(__builtin_alloca(depth + 16));
  pad[0] = 0;
  const double start = bench::now_ns();
  write_lines(log_info, calls, sink);
  const double elapsed = bench::now_ns() - start;
  pad[depth] = 0;
  return elapsed / calls;
}

}  // namespace

bool g_hook_enabled = false;

bool set_hook(bool enabled) {
  if (enabled == g_hook_enabled) return true;
  g_hook_enabled = enabled;
  void* target = reinterpret_cast<void*>(&host_log_info);
  const MH_STATUS status = enabled ? MH_EnableHook(target) : MH_DisableHook(target);
  if (status == MH_OK) return true;
  std::fprintf(stderr, "modfix_bench: %s failed: %s\n",
               enabled ? "MH_EnableHook" : "MH_DisableHook", MH_StatusToString(status));
  return false;
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 512;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20000;
  if (rounds <= 0 || calls <= 0) {
    std::fprintf(stderr, "modfix_bench: the arguments are ROUNDS and CALLS, numbers above 0\n");
    return 2;
  }

  // The watch as it stands while a game loads: armed and primed.
  void* target = reinterpret_cast<void*>(&host_log_info);
  if (MH_Initialize() != MH_OK || MH_CreateHook(target, reinterpret_cast<void*>(&log_info_detour),
                                                &g_plugin_state.trampoline_log_info) != MH_OK) {
    std::fprintf(stderr, "modfix_bench: cannot hook the stand-in log_info\n");
    return 1;
  }
  g_plugin_state.log_info_address = static_cast<std::uint8_t*>(target);
  g_plugin_state.line_primed = true;

  // Called the way the host calls its variadic log_info, through a pointer the
  // compiler cannot see through.
  variadic_log_info volatile log_info = &host_log_info;

  std::uint64_t sink = 0;
  write_lines(log_info, calls, sink);  // warm-up, both ways
  if (!set_hook(true)) return 1;
  write_lines(log_info, calls, sink);
  std::vector<double> bare_ns, detour_ns, ratios;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so neither always runs on a warmer cache.
    const bool bare_first = r % 2 == 0;
    // 272 = 17 * 16: over 256 rounds this visits every 16-byte offset below 4 KiB.
    const auto depth = static_cast<std::size_t>(r) * 272 % 4096;
    if (!set_hook(!bare_first)) return 1;
    const double first = nanoseconds_per_line(log_info, calls, depth, sink);
    if (!set_hook(bare_first)) return 1;
    const double second = nanoseconds_per_line(log_info, calls, depth, sink);
    bare_ns.push_back(bare_first ? first : second);
    detour_ns.push_back(bare_first ? second : first);
    ratios.push_back(detour_ns.back() / bare_ns.back());
  }
  MH_Uninitialize();
  const double b = bench::median(bare_ns);
  const double d = bench::median(detour_ns);
  std::printf("console line, host log_info bare     : %8.1f ns\n", b);
  std::printf("console line, through log_info_detour: %8.1f ns\n", d);
  std::printf("ratio detour / bare: %.3f (target <= 1.05), %d rounds x %d lines, sink %llu\n",
              bench::median(ratios), rounds, calls, static_cast<unsigned long long>(sink % 10));
  return 0;
}
