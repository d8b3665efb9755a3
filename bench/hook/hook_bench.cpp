// hook_bench [rounds]: the engine's costs, measured side by side in one run.
//   create+enable and disable+remove of one hook, with 1, 16, 64 and 128 idle
//   threads started by this process (every change freezes them all), beside
//   the floor of a freeze: one walk over the threads with NtGetNextThread,
//   and the suspension, context read and resumption of each, done once;
//   a create on a fresh engine beside a create next to a removed hook of the
//   same target with another detour, with the same threads;
//   a call through an enabled hook (jump-only detour, and a C++ detour that
//   calls the trampoline) beside a direct call of the same function;
//   enable+disable of an entry switched by one store (int3 padding before it)
//   beside one on the freeze path, with 64 idle threads and 4 threads calling
//   both all the time;
//   MH_Uninitialize with no hook enabled (none created, or one left disabled)
//   beside the bare freeze of the same 64 idle threads;
//   the first freeze of a process (an enable, in a fresh process of this
//   program with the same idle threads) beside a later one in that process.
// Latencies are medians over the rounds; call costs are the best of five runs.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "hook/inline_hook.h"
#include "os/testing/code_page.h"
#include "os/testing/start_process.h"

namespace {

using bench::median;
using bench::now_ns;

using Unary = std::uint64_t (*)(std::uint64_t);

using os::testing::CodePage;

// f(x) = x + 1, with a two-instruction entry.
const CodePage::Bytes kIncrement = {
    0x48, 0x89, 0xC8,  // mov rax, rcx
    0x48, 0xFF, 0xC0,  // inc rax
    0xC3,              // ret
};

void* jump_trampoline = nullptr;

// Detour that only jumps on to the trampoline.
CodePage::Bytes jump_stub() {
  CodePage::Bytes code = {
      0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  // mov rax, imm64 (&jump_trampoline)
      0xFF, 0x20,                          // jmp qword [rax]
  };
  const auto slot = reinterpret_cast<std::uint64_t>(&jump_trampoline);
  std::memcpy(code.data() + 2, &slot, sizeof slot);
  return code;
}

Unary cpp_trampoline = nullptr;
std::uint64_t cpp_detour(std::uint64_t x) {
  return cpp_trampoline(x);
}

HANDLE stop_idle = nullptr;
DWORD WINAPI idle(void*) {
  WaitForSingleObject(stop_idle, INFINITE);
  return 0;
}

void row(const char* name, double value, const char* unit, long iterations) {
  std::printf("%-44s %12.3f %-3s %12ld\n", name, value, unit, iterations);
}

struct Latency {
  double create_enable_us;
  double disable_remove_us;
  double floor_us;
  // create+enable against the floor timed beside it, round by round: the
  // median and the spread (tenth and ninetieth percentiles).
  double ratio_median;
  double ratio_p10;
  double ratio_p90;
};

using NextThread = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);

// What any freeze of every other thread costs at least: one walk, and each
// thread suspended, its context read (its suspension waited for), resumed.
void bare_freeze(NextThread next_thread) {
  const DWORD self = GetCurrentThreadId();
  HANDLE current = nullptr;
  for (;;) {
    HANDLE next = nullptr;
    const LONG status = next_thread(
        GetCurrentProcess(), current,
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, 0, 0, &next);
    if (current != nullptr) CloseHandle(current);
    if (status != 0) return;
    current = next;
    if (GetThreadId(next) == self) continue;
    SuspendThread(next);
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(next, &context);
    ResumeThread(next);
  }
}

// `count` threads waiting for stop_idle, for the life of the object.
class IdleThreads {
 public:
  explicit IdleThreads(int count) {
    for (int i = 0; i < count; ++i)
      handles_.push_back(CreateThread(nullptr, 0, &idle, nullptr, 0, nullptr));
  }
  IdleThreads(const IdleThreads&) = delete;
  IdleThreads& operator=(const IdleThreads&) = delete;
  ~IdleThreads() {
    SetEvent(stop_idle);
    // One at a time: WaitForMultipleObjects takes at most 64 handles.
    for (HANDLE h : handles_) {
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
    }
    ResetEvent(stop_idle);
  }

 private:
  std::vector<HANDLE> handles_;
};

Latency hook_changes(int threads, int rounds) {
  const IdleThreads idle_threads(threads);
  const CodePage target_code(kIncrement);
  const CodePage stub_code(jump_stub());
  void* const target = target_code.at();
  void* const stub = stub_code.at();
  const auto next_thread = reinterpret_cast<NextThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
  if (next_thread == nullptr || MH_Initialize() != MH_OK) std::abort();
  std::vector<double> up, down, floor, ratio;
  const auto time_floor = [&] {
    const double f0 = now_ns();
    bare_freeze(next_thread);
    floor.push_back((now_ns() - f0) / 1000);
  };
  for (int r = 0; r < rounds; ++r) {
    // The floor before the hook's changes in one round, after them in the
    // next, so that neither side always follows the other.
    if (r % 2 == 0) time_floor();
    const double t0 = now_ns();
    if (MH_CreateHook(target, stub, &jump_trampoline) != MH_OK) std::abort();
    if (MH_EnableHook(target) != MH_OK) std::abort();
    const double t1 = now_ns();
    if (MH_DisableHook(target) != MH_OK) std::abort();
    if (MH_RemoveHook(target) != MH_OK) std::abort();
    const double t2 = now_ns();
    if (r % 2 == 1) time_floor();
    up.push_back((t1 - t0) / 1000);
    down.push_back((t2 - t1) / 1000);
    ratio.push_back(up.back() / floor.back());
  }
  MH_Uninitialize();
  return {median(up),
          median(down),
          median(floor),
          median(ratio),
          bench::quantile(ratio, 0.1),
          bench::quantile(ratio, 0.9)};
}

struct CreateCost {
  double first_us;
  double near_removed_us;
};

// Each round on a fresh engine: the first create of the target, then, after
// that hook is enabled, disabled and removed, a create of the same target
// with another detour.
CreateCost create_costs(int threads, int rounds) {
  const IdleThreads idle_threads(threads);
  const CodePage target_code(kIncrement);
  const CodePage stub_code(jump_stub());
  void* const target = target_code.at();
  void* const stubs[2] = {stub_code.at(), stub_code.at(0x40)};  // two detours, never called
  std::vector<double> first, nearby;
  for (int r = 0; r < rounds; ++r) {
    if (MH_Initialize() != MH_OK) std::abort();
    const double t0 = now_ns();
    if (MH_CreateHook(target, stubs[0], &jump_trampoline) != MH_OK) std::abort();
    const double t1 = now_ns();
    if (MH_EnableHook(target) != MH_OK || MH_DisableHook(target) != MH_OK ||
        MH_RemoveHook(target) != MH_OK) {
      std::abort();
    }
    const double t2 = now_ns();
    if (MH_CreateHook(target, stubs[1], &jump_trampoline) != MH_OK) std::abort();
    const double t3 = now_ns();
    if (MH_Uninitialize() != MH_OK) std::abort();
    first.push_back((t1 - t0) / 1000);
    nearby.push_back((t3 - t2) / 1000);
  }
  return {median(first), median(nearby)};
}

// Two copies of f(x) = x + 1 in one page: one after int3 padding (switched),
// one right after the end of the function before it (the freeze path).
constexpr std::size_t kSwitchedAt = 0x40;
constexpr std::size_t kFrozenAt = 0x80;
CodePage::Bytes two_entries() {
  CodePage::Bytes b(0x100, 0xCC);
  const CodePage::Bytes plus_one = {
      0x48, 0x8D, 0x41, 0x01,  // lea rax, [rcx+1]
      0xC3,                    // ret
  };
  std::copy(plus_one.begin(), plus_one.end(), b.begin() + kSwitchedAt);
  std::copy(plus_one.begin(), plus_one.end(), b.begin() + kFrozenAt);
  b[kFrozenAt - 1] = 0xC3;  // the function before it ends here
  return b;
}

Unary switched_trampoline = nullptr;
std::uint64_t switched_detour(std::uint64_t x) {
  return switched_trampoline(x);
}
Unary frozen_trampoline = nullptr;
std::uint64_t frozen_detour(std::uint64_t x) {
  return frozen_trampoline(x);
}

struct Callers {
  Unary switched;
  Unary frozen;
  volatile LONG stop;
};

DWORD WINAPI keep_calling(void* p) {
  auto* c = static_cast<Callers*>(p);
  std::uint64_t sum = 0;
  while (c->stop == 0) {
    for (std::uint64_t i = 0; i < 256; ++i) sum += c->switched(i) + c->frozen(i);
  }
  return sum == 0 ? 1 : 0;
}

struct SwitchCost {
  double switched_us;
  double frozen_us;
};

// enable+disable of each entry, alternately, with `threads` idle threads and
// `callers` threads calling both entries meanwhile.
SwitchCost switch_costs(int threads, int callers, int rounds) {
  const IdleThreads idle_threads(threads);
  const CodePage code(two_entries());
  void* const switched = code.at(kSwitchedAt);
  void* const frozen = code.at(kFrozenAt);
  Callers calling{code.fn<Unary>(kSwitchedAt), code.fn<Unary>(kFrozenAt), 0};
  std::vector<HANDLE> running;
  for (int i = 0; i < callers; ++i)
    running.push_back(CreateThread(nullptr, 0, &keep_calling, &calling, 0, nullptr));
  if (MH_Initialize() != MH_OK ||
      MH_CreateHook(switched, reinterpret_cast<void*>(&switched_detour),
                    reinterpret_cast<void**>(&switched_trampoline)) != MH_OK ||
      MH_CreateHook(frozen, reinterpret_cast<void*>(&frozen_detour),
                    reinterpret_cast<void**>(&frozen_trampoline)) != MH_OK) {
    std::abort();
  }
  std::vector<double> by_switch, by_freeze;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now_ns();
    if (MH_EnableHook(switched) != MH_OK || MH_DisableHook(switched) != MH_OK) std::abort();
    const double t1 = now_ns();
    // Refused now and then when a freeze misses a thread: tried again, counted in.
    while (MH_EnableHook(frozen) != MH_OK) {
    }
    if (MH_DisableHook(frozen) != MH_OK) std::abort();
    const double t2 = now_ns();
    by_switch.push_back((t1 - t0) / 1000);
    by_freeze.push_back((t2 - t1) / 1000);
  }
  if (MH_Uninitialize() != MH_OK) std::abort();
  calling.stop = 1;
  for (HANDLE h : running) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  return {median(by_switch), median(by_freeze)};
}

struct UninitializeCost {
  double no_hook_us;
  double disabled_hook_us;
  double floor_us;
};

// MH_Uninitialize with no hook created, and with one created, enabled and
// disabled (on the freeze path), beside the bare freeze of the same threads.
UninitializeCost uninitialize_costs(int threads, int rounds) {
  const IdleThreads idle_threads(threads);
  const CodePage code(two_entries());
  void* const frozen = code.at(kFrozenAt);
  const auto next_thread = reinterpret_cast<NextThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
  if (next_thread == nullptr) std::abort();
  std::vector<double> none, disabled, floor;
  for (int r = 0; r < rounds; ++r) {
    const double f0 = now_ns();
    bare_freeze(next_thread);
    floor.push_back((now_ns() - f0) / 1000);
    if (MH_Initialize() != MH_OK) std::abort();
    const double t0 = now_ns();
    if (MH_Uninitialize() != MH_OK) std::abort();
    none.push_back((now_ns() - t0) / 1000);
    if (MH_Initialize() != MH_OK ||
        MH_CreateHook(frozen, reinterpret_cast<void*>(&frozen_detour),
                      reinterpret_cast<void**>(&frozen_trampoline)) != MH_OK ||
        MH_EnableHook(frozen) != MH_OK || MH_DisableHook(frozen) != MH_OK) {
      std::abort();
    }
    const double t1 = now_ns();
    if (MH_Uninitialize() != MH_OK) std::abort();
    disabled.push_back((now_ns() - t1) / 1000);
  }
  return {median(none), median(disabled), median(floor)};
}

// ns per call of f through `call`, best of five runs of `n` calls.
double call_cost(Unary f, long n) {
  Unary volatile call = f;
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    std::uint64_t sum = 0;
    const double t0 = now_ns();
    for (long i = 0; i < n; ++i) sum += call(static_cast<std::uint64_t>(i));
    const double t = (now_ns() - t0) / static_cast<double>(n);
    if (sum == 0) std::abort();
    best = std::min(best, t);
  }
  return best;
}

// In a fresh process (this program, `--first-freeze THREADS`): the first
// enable, the process's first freeze, and a later one, in microseconds, on
// standard output.
int first_freeze_child(int threads) {
  const IdleThreads idle_threads(threads);
  const CodePage target_code(kIncrement);
  const CodePage stub_code(jump_stub());
  void* const target = target_code.at();
  if (MH_Initialize() != MH_OK) return 1;
  if (MH_CreateHook(target, stub_code.at(), &jump_trampoline) != MH_OK) return 1;
  const double t0 = now_ns();
  if (MH_EnableHook(target) != MH_OK) return 1;
  const double t1 = now_ns();
  if (MH_DisableHook(target) != MH_OK) return 1;
  std::vector<double> later;
  for (int i = 0; i < 5; ++i) {
    const double t2 = now_ns();
    if (MH_EnableHook(target) != MH_OK) return 1;
    later.push_back((now_ns() - t2) / 1000);
    if (MH_DisableHook(target) != MH_OK) return 1;
  }
  MH_Uninitialize();
  std::printf("%.3f %.3f\n", (t1 - t0) / 1000, median(later));
  return 0;
}

struct FirstFreeze {
  double first_us;
  double later_us;
  // first against later, process by process: the median and the spread.
  double ratio_median;
  double ratio_p10;
  double ratio_p90;
};

// Medians over `processes` fresh processes, run one after the other.
FirstFreeze first_freezes(int threads, int processes) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) std::abort();
  std::vector<double> first, later, ratio;
  for (int p = 0; p < processes; ++p) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) std::abort();
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "\"%s\" --first-freeze %d", self, threads);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    if (!os::testing::start_process(line, TRUE, startup, process)) std::abort();
    CloseHandle(write);
    char text[128] = {};
    DWORD got = 0;
    DWORD total = 0;
    while (
        total + 1 < sizeof text &&
        ReadFile(read, text + total, static_cast<DWORD>(sizeof text - 1 - total), &got, nullptr) &&
        got > 0) {
      total += got;
    }
    CloseHandle(read);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    double f = 0;
    double l = 0;
    if (std::sscanf(text, "%lf %lf", &f, &l) != 2) std::abort();
    first.push_back(f);
    later.push_back(l);
    ratio.push_back(f / l);
  }
  return {median(first), median(later), median(ratio), bench::quantile(ratio, 0.1),
          bench::quantile(ratio, 0.9)};
}

}  // namespace

int main(int argc, char** argv) {
  stop_idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (argc > 2 && std::strcmp(argv[1], "--first-freeze") == 0) {
    return first_freeze_child(std::atoi(argv[2]));
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds <= 0) {
    std::fprintf(stderr, "hook_bench: the one argument is a number of rounds above 0, not '%s'\n",
                 argv[1]);
    return 2;
  }
  const long calls = 20'000'000;

  std::printf("%-44s %16s %12s\n", "Benchmark", "Time", "Iterations");
  std::printf("%s\n", std::string(74, '-').c_str());
  constexpr int kCounts = 4;
  Latency at[kCounts];
  const int counts[kCounts] = {1, 16, 64, 128};
  for (int i = 0; i < kCounts; ++i) {
    at[i] = hook_changes(counts[i], rounds);
    char name[64];
    std::snprintf(name, sizeof name, "create+enable/idle_threads:%d", counts[i]);
    row(name, at[i].create_enable_us, "us", rounds);
    std::snprintf(name, sizeof name, "disable+remove/idle_threads:%d", counts[i]);
    row(name, at[i].disable_remove_us, "us", rounds);
    std::snprintf(name, sizeof name, "bare_freeze/idle_threads:%d", counts[i]);
    row(name, at[i].floor_us, "us", rounds);
  }

  CreateCost creates[3];
  for (int i = 0; i < 3; ++i) {
    creates[i] = create_costs(counts[i], rounds);
    char name[64];
    std::snprintf(name, sizeof name, "create/first/idle_threads:%d", counts[i]);
    row(name, creates[i].first_us, "us", rounds);
    std::snprintf(name, sizeof name, "create/near_removed_hook/idle_threads:%d", counts[i]);
    row(name, creates[i].near_removed_us, "us", rounds);
  }

  const SwitchCost switching = switch_costs(64, 4, rounds);
  row("enable+disable/switched/idle_threads:64/callers:4", switching.switched_us, "us", rounds);
  row("enable+disable/freeze_path/idle_threads:64/callers:4", switching.frozen_us, "us", rounds);
  const UninitializeCost down = uninitialize_costs(64, rounds);
  row("uninitialize/no_hook/idle_threads:64", down.no_hook_us, "us", rounds);
  row("uninitialize/disabled_hook/idle_threads:64", down.disabled_hook_us, "us", rounds);
  row("bare_freeze/idle_threads:64 (beside uninitialize)", down.floor_us, "us", rounds);

  FirstFreeze firsts[3];
  const int processes = rounds / 10 > 3 ? rounds / 10 : 3;
  for (int i = 0; i < 3; ++i) {
    firsts[i] = first_freezes(counts[i], processes);
    char name[64];
    std::snprintf(name, sizeof name, "enable/first_freeze/idle_threads:%d", counts[i]);
    row(name, firsts[i].first_us, "us", processes);
    std::snprintf(name, sizeof name, "enable/later_freeze/idle_threads:%d", counts[i]);
    row(name, firsts[i].later_us, "us", processes);
  }

  const CodePage target_code(kIncrement);
  const CodePage stub_code(jump_stub());
  void* const target = target_code.at();
  void* const stub = stub_code.at();
  const auto f = target_code.fn<Unary>();
  const double direct = call_cost(f, calls);
  if (MH_Initialize() != MH_OK) std::abort();
  MH_CreateHook(target, stub, &jump_trampoline);
  MH_EnableHook(target);
  const double jumped = call_cost(f, calls);
  MH_RemoveHook(target);
  MH_CreateHook(target, reinterpret_cast<void*>(&cpp_detour),
                reinterpret_cast<void**>(&cpp_trampoline));
  MH_EnableHook(target);
  const double detoured = call_cost(f, calls);
  MH_Uninitialize();
  row("call/direct", direct, "ns", calls);
  row("call/hooked_jump_detour", jumped, "ns", calls);
  row("call/hooked_cpp_detour", detoured, "ns", calls);

  std::printf("\nratios, side by side in this run:\n");
  std::printf("  hooked call (jump detour) / direct call: %.2fx\n", jumped / direct);
  std::printf("  hooked call (C++ detour)  / direct call: %.2fx\n", detoured / direct);
  std::printf("  create+enable,  64 / 1 idle threads:     %.2fx\n",
              at[2].create_enable_us / at[0].create_enable_us);
  for (int i = 0; i < kCounts; ++i) {
    std::printf(
        "  create+enable / bare freeze, %3d idle threads: %.2fx"
        " (per round: median %.2fx, 10%%-90%% %.2f-%.2fx)\n",
        counts[i], at[i].create_enable_us / at[i].floor_us, at[i].ratio_median, at[i].ratio_p10,
        at[i].ratio_p90);
  }
  std::printf("  disable+remove, 64 / 1 idle threads:     %.2fx\n",
              at[2].disable_remove_us / at[0].disable_remove_us);
  for (int i = 0; i < 3; ++i) {
    std::printf("  create near a removed hook / first create, %2d idle threads: %.2fx\n", counts[i],
                creates[i].near_removed_us / creates[i].first_us);
  }
  std::printf("  enable+disable, switched / freeze path, 64 idle threads, 4 callers: %.4fx\n",
              switching.switched_us / switching.frozen_us);
  std::printf("  uninitialize, no hook / bare freeze, 64 idle threads: %.4fx\n",
              down.no_hook_us / down.floor_us);
  std::printf("  uninitialize, a disabled hook / bare freeze, 64 idle threads: %.4fx\n",
              down.disabled_hook_us / down.floor_us);

  for (int i = 0; i < 3; ++i) {
    std::printf(
        "  first freeze / later freeze of a process, %2d idle threads: %.2fx"
        " (per process: median %.2fx, 10%%-90%% %.2f-%.2fx)\n",
        counts[i], firsts[i].first_us / firsts[i].later_us, firsts[i].ratio_median,
        firsts[i].ratio_p10, firsts[i].ratio_p90);
  }
  CloseHandle(stop_idle);
  return 0;
}
