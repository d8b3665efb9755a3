// hook-probe DLL...: hooks every exported function of the given DLLs with the
// engine, one at a time (create, enable, disable, remove), and checks each
// step. Ends with a one-line summary; exits non-zero on any failure.
#include <windows.h>

#include <cstdio>
#include <string>

#include "hook/inline_hook.h"
#include "pe_exports.h"
#include "probe.h"

namespace {

void* trampoline_slot = nullptr;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hook-probe DLL...\n");
    return 2;
  }
  if (MH_Initialize() != MH_OK) {
    std::fprintf(stderr, "hook-probe: MH_Initialize failed\n");
    return 1;
  }
  void* const stub = probe::make_pass_through_stub(&trampoline_slot);
  if (stub == nullptr) {
    std::fprintf(stderr, "hook-probe: no memory for the pass-through stub\n");
    return 1;
  }
  unsigned long probed = 0, hooked = 0, unsupported = 0, failures = 0, dlls = 0;
  for (int i = 1; i < argc; ++i) {
    HMODULE module = LoadLibraryA(argv[i]);
    if (module == nullptr) {
      std::printf("%s: cannot be loaded (error %lu)\n", argv[i], GetLastError());
      ++failures;
      continue;
    }
    ++dlls;
    for (const probe::Export& e : probe::list_exports(module)) {
      if (e.kind != probe::ExportKind::code) continue;
      ++probed;
      const probe::ProbeResult r =
          probe::probe_function(const_cast<void*>(e.address), stub, &trampoline_slot);
      if (r.outcome == probe::Outcome::hooked) ++hooked;
      if (r.outcome == probe::Outcome::unsupported) {
        ++unsupported;
        const auto* b = static_cast<const unsigned char*>(e.address);
        std::printf("%s!%s: unsupported entry %02x %02x %02x %02x %02x %02x\n", argv[i],
                    e.name.c_str(), b[0], b[1], b[2], b[3], b[4], b[5]);
      }
      if (r.outcome == probe::Outcome::failed) {
        ++failures;
        std::printf("%s!%s: %s\n", argv[i], e.name.c_str(), r.failure.c_str());
      }
    }
  }
  const MH_STATUS down = MH_Uninitialize();
  if (down != MH_OK) {
    std::printf("MH_Uninitialize: %s\n", MH_StatusToString(down));
    ++failures;
  }
  std::printf("probed %lu exports in %lu DLLs: %lu hooked, %lu unsupported, %lu failures\n", probed,
              dlls, hooked, unsupported, failures);
  return failures == 0 ? 0 : 1;
}
