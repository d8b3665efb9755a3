// A DLL that a test loads, hooks and unloads again, as a game unloads a
// module whose function a plugin has hooked.
#include <cstdint>

extern "C" __declspec(dllexport) std::uint64_t unloadable_increment(std::uint64_t x) {
  volatile std::uint64_t kept = x;  // an entry of a few instructions, in every build
  return kept + 1;
}

// The same function after int3 padding that no code runs, as a compiler that
// pads with int3 lays it out: its entry is switched by a 2-byte store.
asm(R"(
  .text
  .p2align 4, 0xcc
  .fill 32, 1, 0xcc
  .globl unloadable_padded_increment
unloadable_padded_increment:
  leaq 1(%rcx), %rax   # 48 8D 41 01
  ret                  # C3
  .fill 15, 1, 0xcc
  .section .drectve
  .ascii " -export:unloadable_padded_increment"
  .text
)");
