/*
 * Forwards each C-linkage MH_* function to one process-wide double, so code calling the API and
 * the test inspecting engine() see the same state.
 */
#include "hook/testing/mh_double.h"

namespace hook::testing {

EngineDouble& engine() {
  // Built on the first call and kept until exit; its state carries over between tests unless
  // reset.
  static EngineDouble double_of_the_engine;
  return double_of_the_engine;
}

}  // namespace hook::testing

using hook::testing::engine;

extern "C" MH_STATUS MH_Initialize(void) {
  return engine().initialize();
}

extern "C" MH_STATUS MH_Uninitialize(void) {
  return engine().uninitialize();
}

extern "C" MH_STATUS MH_CreateHook(void* target, void* detour, void** original) {
  return engine().create(target, detour, original);
}

extern "C" MH_STATUS MH_EnableHook(void* target) {
  return engine().enable(target);
}

extern "C" MH_STATUS MH_DisableHook(void* target) {
  return engine().disable(target);
}

extern "C" MH_STATUS MH_RemoveHook(void* target) {
  return engine().remove(target);
}

extern "C" const char* MH_StatusToString(MH_STATUS status) {
  return hook::testing::status_name(status);
}
