// hook-probe [--all-functions [--stride K]] DLL...: hooks functions of the
// given DLLs with the engine, one at a time (create, enable, disable, remove),
// and checks each step. By default every exported function; with
// --all-functions every function start of the DLL's exception directory
// (every K-th with --stride K), the DLL mapped without running any of it.
// Each refused entry is listed with the relocator's reason; the refusals are
// totalled by reason, so are the hooked entries not switched through the
// padding before them, and a one-line summary ends the output. Exits non-zero
// on any failure (a refusal without a documented reason is one).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hook/inline_hook.h"
#include "pe_exports.h"
#include "probe.h"

namespace {

void* trampoline_slot = nullptr;

struct Target {
  std::string name;
  void* address;
};

std::vector<Target> exported_code(HMODULE module) {
  std::vector<Target> out;
  for (const probe::Export& e : probe::list_exports(module)) {
    if (e.kind == probe::ExportKind::code) out.push_back({e.name, const_cast<void*>(e.address)});
  }
  return out;
}

std::vector<Target> function_starts(HMODULE module, unsigned long stride) {
  std::vector<Target> out;
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const std::vector<const void*> starts = probe::list_function_starts(module);
  for (std::size_t i = 0; i < starts.size(); i += stride) {
    char name[24];
    std::snprintf(
        name, sizeof name, "+%llx",
        static_cast<unsigned long long>(static_cast<const std::uint8_t*>(starts[i]) - base));
    out.push_back({name, const_cast<void*>(starts[i])});
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: hook-probe [--all-functions [--stride K]] DLL...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool all_functions = false;
  unsigned long stride = 1;
  std::vector<const char*> dlls;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all-functions") == 0) {
      all_functions = true;
    } else if (std::strcmp(argv[i], "--stride") == 0 && i + 1 < argc) {
      stride = std::strtoul(argv[++i], nullptr, 10);
      if (stride == 0) return usage();
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      dlls.push_back(argv[i]);
    }
  }
  if (dlls.empty()) return usage();
  if (MH_Initialize() != MH_OK) {
    std::fprintf(stderr, "hook-probe: MH_Initialize failed\n");
    return 1;
  }
  void* const stub = probe::make_pass_through_stub(&trampoline_slot);
  if (stub == nullptr) {
    std::fprintf(stderr, "hook-probe: no memory for the pass-through stub\n");
    return 1;
  }
  unsigned long probed = 0, hooked = 0, switched = 0, unsupported = 0, failures = 0, loaded = 0;
  std::map<std::string, unsigned long> by_reason;
  std::map<std::string, unsigned long> not_switched;
  for (const char* dll : dlls) {
    // Function starts are probed in a DLL mapped as an image but not run: its
    // imports need not be there.
    HMODULE module = all_functions ? LoadLibraryExA(dll, nullptr, DONT_RESOLVE_DLL_REFERENCES)
                                   : LoadLibraryA(dll);
    if (module == nullptr) {
      std::printf("%s: cannot be loaded (error %lu)\n", dll, GetLastError());
      ++failures;
      continue;
    }
    ++loaded;
    const std::vector<Target> targets =
        all_functions ? function_starts(module, stride) : exported_code(module);
    if (targets.empty()) {
      std::printf("%s: nothing to probe\n", dll);
      ++failures;
    }
    for (const Target& t : targets) {
      ++probed;
      const probe::ProbeResult r = probe::probe_function(t.address, stub, &trampoline_slot);
      if (r.outcome == probe::Outcome::hooked) ++hooked;
      if (r.outcome == probe::Outcome::hooked && r.switched) ++switched;
      if (r.outcome == probe::Outcome::hooked && !r.switched) ++not_switched[r.not_switched];
      if (r.outcome == probe::Outcome::unsupported) {
        ++unsupported;
        ++by_reason[r.refusal];
        const auto* b = static_cast<const unsigned char*>(t.address);
        std::printf("%s!%s: unsupported entry %02x %02x %02x %02x %02x %02x: %s\n", dll,
                    t.name.c_str(), b[0], b[1], b[2], b[3], b[4], b[5], r.refusal.c_str());
      }
      if (r.outcome == probe::Outcome::failed) {
        ++failures;
        std::printf("%s!%s: %s\n", dll, t.name.c_str(), r.failure.c_str());
      }
    }
  }
  const MH_STATUS down = MH_Uninitialize();
  if (down != MH_OK) {
    std::printf("MH_Uninitialize: %s\n", MH_StatusToString(down));
    ++failures;
  }
  for (const auto& [reason, count] : by_reason)
    std::printf("unsupported: %lu x %s\n", count, reason.c_str());
  std::printf(
      "switched: %lu of %lu hooked (%.1f%%) through int3 padding, holding no thread\n", switched,
      hooked,
      hooked == 0 ? 0.0 : 100.0 * static_cast<double>(switched) / static_cast<double>(hooked));
  for (const auto& [reason, count] : not_switched)
    std::printf("not switched: %lu x %s\n", count, reason.c_str());
  std::printf("probed %lu %s in %lu DLLs: %lu hooked, %lu unsupported, %lu failures\n", probed,
              all_functions ? "function starts" : "exports", loaded, hooked, unsupported, failures);
  return failures == 0 ? 0 : 1;
}
