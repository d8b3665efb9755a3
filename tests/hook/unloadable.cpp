// A DLL that a test loads, hooks and unloads again, as a game unloads a
// module whose function a plugin has hooked.
#include <cstdint>

extern "C" __declspec(dllexport) std::uint64_t unloadable_increment(std::uint64_t x) {
  volatile std::uint64_t kept = x;  // an entry of a few instructions, in every build
  return kept + 1;
}
