/*
 * Drives a parsed scenario in order, handing each operation to the SDK host, the game simulation,
 * the HUD or the Windows layer. A result other than kExitOk stops the run at once, whereas a wrong
 * answer from a game load is remembered in g_runner and becomes the exit code at the end. Threads
 * started by one operation keep writing while later ones run, and g_runner owns them until
 * join_all. Its lists are touched by the main thread alone, so they need no lock.
 */
#include "hostsim/runner.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "hostsim/entries.h"
#include "hostsim/game.h"
#include "hostsim/host_os.h"
#include "hostsim/localisation.h"
#include "hostsim/output.h"
#include "hostsim/sdk_host.h"

namespace hostsim {

namespace {

// What one thread needs to write its lines. It lives on the heap because the thread reads it after
// the operation that started it has returned.
struct Worker {
  unsigned index;
  unsigned lines;
};

// The two lists grow together, one entry each per started thread. Once set, host_fault stays set
// for the rest of the run.
struct Runner {
  std::vector<void*> threads;
  std::vector<Worker*> workers;
  bool host_fault = false;
};
Runner g_runner;

void worker_main(void* p) {
  const Worker& w = *static_cast<Worker*>(p);
  for (unsigned i = 1; i <= w.lines; ++i) write_thread_line(w.index, i);
}

// Waits for the whole list before freeing anything, since worker_main holds a reference to its
// Worker until it returns. Clearing the lists makes a further call harmless, as when a join
// operation is followed by the final join in run_scenario.
void join_all() {
  for (void* t : g_runner.threads) os_join_thread(t);
  for (Worker* w : g_runner.workers) delete w;
  g_runner.threads.clear();
  g_runner.workers.clear();
}

void* poke_address(PokeTarget target) {
  switch (target) {
    case PokeTarget::continue_game:
      return reinterpret_cast<void*>(&continue_game);
    case PokeTarget::log_info:
      return reinterpret_cast<void*>(&log_info);
    case PokeTarget::fuel_key:
      // The cast drops const from the type alone; the page protection is dealt with by
      // os_write_image.
      return const_cast<char*>(hostsim_fuel_key);
    case PokeTarget::energy_key:
      return const_cast<char*>(hostsim_energy_key);
  }
  return nullptr;
}

std::string image_line() {
  const OsImage image = os_main_image();
  // At most 88 hex digits (five 64-bit values and one 32-bit size) plus 64 characters of labels,
  // so 152 and the terminator fit.
  char text[256];
  auto offset = [&](const void* p) {
    // Relative to the load address, so the result stays the same when the image is loaded
    // elsewhere: 0x140001000 with base 0x140000000 gives 1000.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) - image.base);
  };
  std::snprintf(text, sizeof text,
                "image base=%" PRIx64 " size=%" PRIx32 " continue_game=%" PRIx64
                " log_info=%" PRIx64 " fuel_key=%" PRIx64 " energy_key=%" PRIx64,
                static_cast<std::uint64_t>(image.base), image.size,
                offset(reinterpret_cast<const void*>(&continue_game)),
                offset(reinterpret_cast<const void*>(&log_info)), offset(hostsim_fuel_key),
                offset(hostsim_energy_key));
  return text;
}

std::string memory_line() {
  const OsMemoryUse use = os_memory_use();
  return "memory committed=" + std::to_string(use.committed) +
         " executable=" + std::to_string(use.executable);
}

// Calls log_info directly with the scenario's arguments; unused slots are 0.
void run_log(const Op& op) {
  std::uint64_t a[kMaxLogArgs] = {};
  for (std::size_t i = 0; i < op.args.size(); ++i) {
    const LogArg& arg = op.args[i];
    // A string is passed as the address of its bytes inside op, which outlives the call. A null
    // matches neither test and keeps its 0. The parser's limit of kMaxLogArgs entries keeps i
    // within the array.
    if (arg.kind == LogArg::Kind::text) a[i] = reinterpret_cast<std::uintptr_t>(arg.text.c_str());
    if (arg.kind == LogArg::Kind::integer) a[i] = arg.integer;
  }
  log_info(op.format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
           a[11], a[12], a[13], a[14]);
}

// Runs one operation; answers an exit code to stop with, or kExitOk to go on.
int run_op(const Op& op) {
  switch (op.kind) {
    case OpKind::init: {
      const SdkStep step = sdk_init(op.version.value_or(kDefaultSdkVersion), op.log);
      if (step.ok) return kExitOk;
      emit_error(step.error);
      return kExitPlugin;
    }
    case OpKind::shutdown:
      sdk_shutdown();
      return kExitOk;
    case OpKind::unload: {
      const SdkStep step = sdk_unload();
      if (step.ok) return kExitOk;
      emit_error(step.error);
      return kExitPlugin;
    }
    case OpKind::continue_game:
    case OpKind::load: {
      const GameLoad load{op.save, op.mods, op.kind == OpKind::load};
      // The run goes on after a wrong answer, so the later operations still produce their output.
      if (!run_game_load(load)) g_runner.host_fault = true;
      return kExitOk;
    }
    case OpKind::log:
      run_log(op);
      return kExitOk;
    case OpKind::keys:
      emit_line("hud", hud_line());
      return kExitOk;
    case OpKind::poke: {
      std::string error;
      if (os_write_image(poke_address(op.target), op.bytes.data(), op.bytes.size(), error))
        return kExitOk;
      emit_error("line " + std::to_string(op.line) + ": poke failed: " + error);
      return kExitHostFault;
    }
    case OpKind::threads: {
      for (std::uint32_t i = 0; i < op.count; ++i) {
        // Numbers start at 1 and continue across operations: after 3 threads, a further 2 become 4
        // and 5. A join empties the list, so numbering then starts again at 1.
        auto* worker = new Worker{static_cast<unsigned>(g_runner.workers.size() + 1), op.lines};
        std::string error;
        void* thread = os_start_thread(worker_main, worker, error);
        if (thread == nullptr) {
          // This Worker isn't in the list yet and no thread uses it, so it is freed here. Threads
          // started earlier in the loop stay listed and are joined before run_scenario returns.
          delete worker;
          emit_error("line " + std::to_string(op.line) + ": cannot start a thread: " + error);
          return kExitHostFault;
        }
        g_runner.workers.push_back(worker);
        g_runner.threads.push_back(thread);
      }
      return kExitOk;
    }
    case OpKind::join:
      join_all();
      return kExitOk;
    case OpKind::image:
      emit_line("host", image_line());
      return kExitOk;
    case OpKind::noaccess: {
      std::string error;
      if (os_make_no_access(const_cast<unsigned char*>(hostsim_noaccess_page), kNoAccessPageSize,
                            error))
        return kExitOk;
      emit_error("line " + std::to_string(op.line) + ": noaccess failed: " + error);
      return kExitHostFault;
    }
    case OpKind::guard: {
      std::string error;
      if (os_make_guard(const_cast<unsigned char*>(hostsim_noaccess_page), kNoAccessPageSize,
                        error))
        return kExitOk;
      emit_error("line " + std::to_string(op.line) + ": guard failed: " + error);
      return kExitHostFault;
    }
    case OpKind::memory:
      emit_line("host", memory_line());
      return kExitOk;
  }
  return kExitOk;
}

}  // namespace

int run_scenario(const Scenario& scenario) {
  int code = kExitOk;
  for (const Op& op : scenario.ops) {
    code = run_op(op);
    if (code != kExitOk) break;
  }
  // Threads still running finish their lines before the host exits.
  join_all();
  // An operation that stopped the run keeps its own code: a wrong game-load answer followed by a
  // failed unload returns 3, not 4.
  if (code == kExitOk && g_runner.host_fault) code = kExitHostFault;
  return code;
}

}  // namespace hostsim
