#include "hook/trampoline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hook/x64_decoder.h"

namespace hook {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kTarget = 0x7FF612340000;
constexpr std::uint64_t kNear = kTarget - 0x10000000;  // trampoline 256 MiB below
constexpr std::uint64_t kFar = kTarget + 0xC0000000;   // 3 GiB away: disp32 cannot reach

struct Built {
  BuildStatus status;
  Trampoline t;
};

// Builds from an exact-size heap copy, so that ASan catches any read past `available`.
Built build(const Bytes& entry, std::uint64_t trampoline = kNear) {
  Built b{};
  std::vector<std::uint8_t> copy(entry);
  b.status = build_trampoline(copy.data(), copy.size(), kTarget, trampoline, b.t);
  return b;
}

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 14-byte absolute jump `FF 25 00000000; dq to` at `at`.
void expect_absolute_jump(const std::uint8_t* at, std::uint64_t to) {
  const Bytes opcode = {0xFF, 0x25, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(at, at + 6), opcode);
  EXPECT_EQ(read_u64(at + 6), to);
}

// What the trampoline's instruction at `offset` decodes to, placed at the trampoline's address.
Instruction decode_at(const Trampoline& t, std::size_t offset, std::uint64_t trampoline = kNear) {
  Instruction insn;
  EXPECT_EQ(decode(t.code + offset, t.size - offset, trampoline + offset, insn), DecodeStatus::ok);
  return insn;
}

TEST(Trampoline, HostProloguesRelocate) {
  const Bytes continue_game = {
      0x48, 0x89, 0x4C, 0x24, 0x08,  // mov [rsp+8], rcx
      0x55,                          // push rbp
      0x41, 0x55,                    // push r13
      0x48, 0x8D, 0x6C, 0x24, 0xC8,  // lea rbp, [rsp-38h]
  };
  const Bytes log_info = {
      0x48, 0x89, 0x4C, 0x24, 0x08,  // mov [rsp+8], rcx
      0x48, 0x89, 0x54, 0x24, 0x10,  // mov [rsp+10h], rdx
      0x4C, 0x89, 0x44, 0x24, 0x18,  // mov [rsp+18h], r8
      0x4C, 0x89, 0x4C, 0x24, 0x20,  // mov [rsp+20h], r9
      0x48, 0x83, 0xEC, 0x28,        // sub rsp, 28h
  };
  for (const Bytes* entry : {&continue_game, &log_info}) {
    const Built b = build(*entry);
    ASSERT_EQ(b.status, BuildStatus::ok);
    EXPECT_EQ(b.t.copied, 5u);
    EXPECT_EQ(b.t.patch_size, 5u);
    EXPECT_EQ(b.t.count, 1u);
    EXPECT_EQ(b.t.size, 5u + 14u);
    EXPECT_EQ(Bytes(b.t.code, b.t.code + 5), Bytes(entry->begin(), entry->begin() + 5));
    expect_absolute_jump(b.t.code + 5, kTarget + 5);
  }
}

TEST(Trampoline, PatchCoversWholeInstructions) {
  const Bytes entry = {
      0x55,                                // push rbp
      0x48, 0x81, 0xEC, 0x00, 0x01, 0, 0,  // sub rsp, 100h
      0xC3,                                // ret
  };
  const Built b = build(entry);
  ASSERT_EQ(b.status, BuildStatus::ok);
  EXPECT_EQ(b.t.copied, 8u);
  EXPECT_EQ(b.t.patch_size, 8u);
  EXPECT_EQ(b.t.count, 2u);
  EXPECT_EQ(b.t.old_offset[1], 1u);
  EXPECT_EQ(b.t.new_offset[1], 1u);
  expect_absolute_jump(b.t.code + 8, kTarget + 8);
}

TEST(Trampoline, RipRelativeOperandKeepsItsAddress) {
  const Bytes entry = {
      0x48, 0x8B, 0x05, 0x10, 0x20, 0x00, 0x00,  // mov rax, [rip+2010h]
      0xC3,                                      // ret
  };
  for (std::uint64_t at : {kNear, kTarget + 0x70000000}) {
    const Built b = build(entry, at);
    ASSERT_EQ(b.status, BuildStatus::ok);
    EXPECT_EQ(b.t.copied, 7u);
    const Instruction insn = decode_at(b.t, 0, at);
    ASSERT_TRUE(insn.rip_relative);
    std::int32_t disp = 0;
    std::memcpy(&disp, b.t.code + insn.rip_disp_offset, 4);
    EXPECT_EQ(at + 7 + static_cast<std::uint64_t>(std::int64_t{disp}), kTarget + 7 + 0x2010);
    expect_absolute_jump(b.t.code + 7, kTarget + 7);
  }
}

TEST(Trampoline, JccOutOfTheEntryBecomesInvertedJccOverAbsoluteJump) {
  const Bytes entry = {
      0x85, 0xC9,        // test ecx, ecx
      0x74, 0x10,        // je $+12h
      0x48, 0x8B, 0xC1,  // mov rax, rcx
  };
  const Built b = build(entry);
  ASSERT_EQ(b.status, BuildStatus::ok);
  EXPECT_EQ(b.t.copied, 7u);
  EXPECT_EQ(b.t.count, 3u);
  EXPECT_EQ(b.t.code[2], 0x75);  // jne over the jump
  EXPECT_EQ(b.t.code[3], 14u);
  expect_absolute_jump(b.t.code + 4, kTarget + 4 + 0x10);
  EXPECT_EQ(b.t.new_offset[2], 18u);
  EXPECT_EQ(b.t.old_offset[2], 4u);
  EXPECT_EQ(Bytes(b.t.code + 18, b.t.code + 21), Bytes({0x48, 0x8B, 0xC1}));
  expect_absolute_jump(b.t.code + 21, kTarget + 7);
}

TEST(Trampoline, JccRel32OutOfTheEntry) {
  const Bytes entry = {0x0F, 0x84, 0x00, 0x02, 0x00, 0x00};  // je $+206h
  const Built b = build(entry);
  ASSERT_EQ(b.status, BuildStatus::ok);
  EXPECT_EQ(b.t.code[0], 0x75);  // jne over the jump
  EXPECT_EQ(b.t.code[1], 14u);
  expect_absolute_jump(b.t.code + 2, kTarget + 6 + 0x200);
  expect_absolute_jump(b.t.code + 16, kTarget + 6);
}

TEST(Trampoline, ImportThunkKeepsItsPointer) {
  const Bytes entry = {0xFF, 0x25, 0x00, 0x10, 0x00, 0x00};  // jmp [rip+1000h]
  const Built b = build(entry);
  ASSERT_EQ(b.status, BuildStatus::ok);
  EXPECT_EQ(b.t.size, 6u);  // ends flow: no jump back
  const Instruction insn = decode_at(b.t, 0);
  ASSERT_TRUE(insn.rip_relative);
  std::int32_t disp = 0;
  std::memcpy(&disp, b.t.code + 2, 4);
  EXPECT_EQ(kNear + 6 + static_cast<std::uint64_t>(std::int64_t{disp}), kTarget + 6 + 0x1000);
}

TEST(Trampoline, CallAndJmpRel32BecomeAbsolute) {
  const Bytes call = {0xE8, 0x00, 0x10, 0x00, 0x00, 0x90};  // call $+1005h; nop
  Built b = build(call);
  ASSERT_EQ(b.status, BuildStatus::ok);
  const Bytes call_form = {0xFF, 0x15, 0x02, 0, 0, 0, 0xEB, 0x08};
  EXPECT_EQ(Bytes(b.t.code, b.t.code + 8), call_form);
  EXPECT_EQ(read_u64(b.t.code + 8), kTarget + 5 + 0x1000);
  expect_absolute_jump(b.t.code + 16, kTarget + 5);
  EXPECT_EQ(b.t.size, 30u);

  // An entry that is already a jump (another hook): no jump back is needed.
  const Bytes jmp = {0xE9, 0x00, 0xF0, 0xFF, 0xFF, 0xCC};  // jmp $-0FFBh
  b = build(jmp);
  ASSERT_EQ(b.status, BuildStatus::ok);
  EXPECT_EQ(b.t.size, 14u);
  expect_absolute_jump(b.t.code, kTarget + 5 - 0x1000);
}

TEST(Trampoline, BranchInsideTheEntryFollowsTheRelocatedCopy) {
  const Bytes entry = {
      0x72, 0x02,  // jb $+4 (the nop below)
      0x73, 0xF0,  // jae $-0Eh (out of the entry)
      0x90,        // nop
      0xC3,        // ret
  };
  const Built b = build(entry);
  ASSERT_EQ(b.status, BuildStatus::ok);
  EXPECT_EQ(b.t.copied, 5u);
  EXPECT_EQ(b.t.new_offset[2], 2u + 16u);
  EXPECT_EQ(b.t.code[0], 0x72);
  EXPECT_EQ(b.t.code[1], 16u);   // now skips the 16-byte form of the jae
  EXPECT_EQ(b.t.code[2], 0x72);  // jb over the absolute jump
  expect_absolute_jump(b.t.code + 4, kTarget + 4 - 0x10);
  EXPECT_EQ(b.t.code[18], 0x90);
  expect_absolute_jump(b.t.code + 19, kTarget + 5);

  const Bytes loop = {
      0xFF, 0xC9,  // dec ecx
      0x75, 0xFC,  // jne $-2 (back to the dec)
      0x90,        // nop
  };
  const Built l = build(loop);
  ASSERT_EQ(l.status, BuildStatus::ok);
  EXPECT_EQ(Bytes(l.t.code, l.t.code + 5), loop);
}

TEST(Trampoline, ShortFunctionFollowedByPadding) {
  struct Case {
    Bytes entry;
    std::size_t copied;
  };
  const Case cases[] = {
      {{0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, 1},   // ret; int3 padding
      {{0x31, 0xC0, 0xC3, 0x90, 0x90}, 3},   // xor eax, eax; ret; nop padding
      {{0xC2, 0x08, 0x00, 0x00, 0x00}, 3},   // ret 8; zero padding
      {{0xEB, 0xFE, 0xCC, 0xCC, 0xCC}, 2},   // jmp $
      {{0xC3,                                // ret
        0x66, 0x66, 0x2E, 0x0F, 0x1F, 0x84,  // nop word cs:[rax+rax+0] (cut by the patch)
        0x00, 0x00, 0x00, 0x00, 0x00},
       1},
      {{0x31, 0xC0, 0xC3,  // xor eax, eax; ret
        0x66, 0x90},
       3},  // xchg ax, ax
  };
  for (const Case& c : cases) {
    const Built b = build(c.entry);
    ASSERT_EQ(b.status, BuildStatus::ok);
    EXPECT_EQ(b.t.copied, c.copied);
    EXPECT_EQ(b.t.patch_size, 5u);
    EXPECT_EQ(b.t.size, c.copied);  // no jump back after a flow end
    EXPECT_EQ(Bytes(b.t.code, b.t.code + c.copied),
              Bytes(c.entry.begin(), c.entry.begin() + static_cast<long>(c.copied)));
  }
}

// A function too short for the 5-byte jump, hooked through the int3 padding
// before it: the bytes before the entry, the entry, and what the builder answers.
struct LeadCase {
  Bytes before;  // the bytes that end at the entry
  Bytes entry;
  bool in_function;
  BuildStatus status;
  Refusal why;
  const char* text;
};

Bytes int3s(std::size_t n) {
  return Bytes(n, 0xCC);
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The end of the function before, then the int3 padding. Read from its C4
// byte on, "C4 20 5F" is VEX with map 0, which every processor rejects: a
// start that traps there, as an int3 would.
const Bytes kEpilogueThenPadding = {
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  // int3 fill
    0x48, 0x83, 0xC4, 0x20,                          // add rsp, 20h
    0x5F,                                            // pop rdi
    0xC3,                                            // ret
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC,                    // the padding
};

// A call back, the stack freed, a return. From the call's displacement on,
// "FF FF" is FF /7 and "C4 28 C3" VEX with map 8, both reserved; the other
// starts end before the padding.
const Bytes kCallEpilogueThenPadding = {
    0xCC, 0xCC, 0xCC, 0xCC,        // int3 fill
    0xE8, 0xF0, 0xFF, 0xFF, 0xFF,  // call $-11h
    0x48, 0x83, 0xC4, 0x28,        // add rsp, 28h
    0xC3,                          // ret
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  // the padding
};

// "D5 01 00 C3" read from D5: a REX2 prefix on processors with 32 general
// registers, whose instructions this decoder does not know the length of.
const Bytes kRex2ThenPadding = {
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  // int3 fill
    0xD5, 0x01, 0x00,                                            // (the tail of an instruction)
    0xC3,                                                        // ret
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC,                                // the padding
};

// add eax, imm32 in EVEX map 4 (32 general registers): a processor that has it
// runs its immediate into the padding; this decoder does not know it.
const Bytes kEvexMap4IntoPadding = {
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  // int3 fill
    0x62, 0xF4, 0x7C, 0x08, 0x81, 0xC0,              // add eax, imm32 (imm32 in the padding)
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC,                    // the padding
};

// VEX map 0 traps at its C4, but the jmp rel32 after it takes its displacement
// from the padding.
const Bytes kVexMap0ThenJumpIntoPadding = {
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  // int3 fill
    0xC4, 0x20, 0x5F,                                            // (VEX map 0: rejected)
    0xE9,                                                        // jmp rel32 (rel32 in the padding)
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC,                                // the padding
};

constexpr auto kOk = BuildStatus::ok;
const Bytes kRetThenFunction = {0xC3, 0xCC, 0xCC, 0xCC, 0x48, 0x8B};  // ret; int3 x3; next function

// clang-format off
const LeadCase kLeadCases[] = {
  {int3s(19), kRetThenFunction, false, kOk, Refusal::none, "ret after 19 int3"},
  {join({0xCC, 0xCC, 0xC3}, int3s(16)), kRetThenFunction, false, kOk, Refusal::none, "the previous function's ret, then int3 (as the corpus has it)"},
  {join(join(int3s(3), {0xE9, 0xCC, 0xCC, 0xCC, 0xCC}), int3s(11)), kRetThenFunction, false, kOk, Refusal::none, "a jmp rel32 that ends before the padding"},
  {int3s(19), {0xF3, 0xC3, 0x48, 0x8B, 0xC1}, false, kOk, Refusal::none, "rep ret: two bytes"},
  {int3s(19), {0xC3, 0xCC}, false, kOk, Refusal::none, "ret, one int3, then unreadable"},
  {int3s(18), kRetThenFunction, false, BuildStatus::unsupported, Refusal::no_padding_before, "fewer bytes before than an instruction can reach from"},
  {int3s(19), kRetThenFunction, true, BuildStatus::unsupported, Refusal::no_padding_before, "a function table covers the padding"},
  {join(int3s(15), {0x90, 0xCC, 0xCC, 0xCC}), kRetThenFunction, false, BuildStatus::unsupported, Refusal::no_padding_before, "a nop among the 5 bytes"},
  {join(join(int3s(14), {0xC3}), int3s(4)), kRetThenFunction, false, BuildStatus::unsupported, Refusal::no_padding_before, "the previous function's ret as the fifth byte before the entry"},
  {Bytes(19, 0x90), kRetThenFunction, false, BuildStatus::unsupported, Refusal::no_padding_before, "nop fill: a slide may run into the entry"},
  {join(join(int3s(13), {0xB8}), int3s(5)), kRetThenFunction, false, BuildStatus::unsupported, Refusal::no_padding_before, "the int3 bytes are mov eax, imm32's immediate"},
  {join(join(int3s(6), {0x48, 0xB8}), int3s(11)), kRetThenFunction, false, BuildStatus::unsupported, Refusal::no_padding_before, "mov rax, imm64 reaching into the 5 bytes"},
  {kEpilogueThenPadding, kRetThenFunction, false, kOk, Refusal::none, "an epilogue whose tail reads as VEX map 0, rejected by every processor"},
  {kRex2ThenPadding, kRetThenFunction, false, BuildStatus::unsupported, Refusal::no_padding_before, "a REX2 prefix, unknown here"},
  {int3s(19), {0xC3}, false, BuildStatus::truncated, Refusal::none, "ret, then unreadable"},
  {int3s(19), {0xC3, 0x48, 0x8B, 0xC1, 0x90}, false, BuildStatus::unsupported, Refusal::no_padding_after_end, "ret followed by code: no room for the short jump"},
  {int3s(19), {0x31, 0xC0, 0xC3, 0x48, 0x8B}, false, BuildStatus::unsupported, Refusal::no_padding_after_end, "a 3-byte function followed by code"},
};
// clang-format on

TEST(Trampoline, FunctionTooShortForThePatchTakesThePaddingBefore) {
  for (const LeadCase& c : kLeadCases) {
    SCOPED_TRACE(c.text);
    // One exact-size heap copy of both, so that ASan catches a read outside them.
    std::vector<std::uint8_t> memory = join(c.before, c.entry);
    const std::uint8_t* entry = memory.data() + c.before.size();
    Built b{};
    b.status = build_trampoline(entry, c.entry.size(), kTarget, kNear, b.t,
                                Lead{memory.data(), c.before.size(), c.in_function});
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.t.refusal, c.why);
    if (c.status != kOk) continue;
    const std::size_t length = c.entry[0] == 0xF3 ? 2 : 1;  // rep ret, or ret
    EXPECT_EQ(b.t.patch_size, kShortJumpSize);
    EXPECT_EQ(b.t.lead, kPatchSize);
    EXPECT_EQ(b.t.copied, length);
    EXPECT_EQ(b.t.count, 1u);
    EXPECT_EQ(Bytes(b.t.code, b.t.code + b.t.size),
              Bytes(c.entry.begin(), c.entry.begin() + static_cast<long>(length)));
  }
  // Without the bytes before, such a function is refused as before.
  EXPECT_EQ(build(kRetThenFunction).t.refusal, Refusal::no_padding_before);
}

// Lead::switch_entry: a function whose first instruction is at least 2 bytes
// long takes the padding when it qualifies; otherwise it is built as without
// the switch. Either way whole instructions covering 5 bytes move (fewer only
// where the flow ends), so that the trampoline returns past any 5-byte jump
// written at the entry later.
struct SwitchCase {
  Bytes before;  // the bytes that end at the entry
  Bytes entry;
  std::size_t lead;  // 0: built without the switch
  std::size_t patch_size;
  std::size_t copied;
  std::size_t count;
  const char* text;
};

const Bytes kStoreRbx = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57};  // mov [rsp+8], rbx; push rdi
const Bytes kMovThenLea = {
    0x89, 0xC8,        // mov eax, ecx
    0x8D, 0x40, 0x01,  // lea eax, [rax+1]
    0xC3,              // ret
};
const Bytes kMovThenLoad = {
    0x89, 0xC8,                    // mov eax, ecx
    0x48, 0x8B, 0x44, 0x24, 0x08,  // mov rax, [rsp+8]: crosses the fifth byte
    0xC3,                          // ret
};
const Bytes kXorThenRet = {
    0x31, 0xC0,  // xor eax, eax
    0xC3,        // ret: the flow ends before 5 bytes
    0x48, 0x8B,  // the next function, live
};

// clang-format off
const SwitchCase kSwitchCases[] = {
  {int3s(19), kStoreRbx, kPatchSize, kShortJumpSize, 5, 1, "a 5-byte first instruction after int3 padding"},
  {int3s(19), kMovThenLea, kPatchSize, kShortJumpSize, 5, 2, "a 2-byte first instruction: the next one moves too, up to 5 bytes"},
  {int3s(19), kMovThenLoad, kPatchSize, kShortJumpSize, 7, 2, "up to the end of the instruction that crosses the fifth byte"},
  {int3s(19), {0x74, 0x10, 0x48, 0x8B, 0xC1, 0xC3}, kPatchSize, kShortJumpSize, 5, 2, "je rel8 first, then mov rax, rcx"},
  {int3s(19), {0xC2, 0x08, 0x00, 0xCC, 0xCC}, kPatchSize, kShortJumpSize, 3, 1, "ret 8: a flow end"},
  {int3s(19), kXorThenRet, kPatchSize, kShortJumpSize, 3, 2, "xor eax, eax; ret: no jump back, what follows is not needed"},
  {int3s(19), kRetThenFunction, kPatchSize, kShortJumpSize, 1, 1, "a lone ret keeps the short-function path"},
  {int3s(19), {0x55, 0x48, 0x8B, 0xEC, 0x48, 0x83, 0xEC, 0x20}, 0, 8, 8, 3, "push rbp: one byte, the plain patch"},
  {join(int3s(15), {0x90, 0xCC, 0xCC, 0xCC}), kStoreRbx, 0, kPatchSize, 5, 1, "a nop among the 5 bytes: the plain patch"},
  {join(join(int3s(14), {0xC3}), int3s(4)), kStoreRbx, 0, kPatchSize, 5, 1, "the previous function's ret as the fifth byte: the plain patch"},
  {int3s(19), {0x8B, 0x05, 0xF5, 0xFF, 0xFF, 0xFF}, 0, 6, 6, 1, "mov eax, [rip-11] reads the padding: the plain patch"},
  {kEpilogueThenPadding, kStoreRbx, kPatchSize, kShortJumpSize, 5, 1, "an epilogue whose tail reads as VEX map 0: rejected, so the padding qualifies"},
  {kCallEpilogueThenPadding, kStoreRbx, kPatchSize, kShortJumpSize, 5, 1, "a call's displacement and an epilogue: FF /7 and VEX map 8 rejected"},
  {kRex2ThenPadding, kStoreRbx, 0, kPatchSize, 5, 1, "a REX2 prefix, unknown here: the plain patch"},
  {kEvexMap4IntoPadding, kStoreRbx, 0, kPatchSize, 5, 1, "EVEX map 4 whose immediate lies in the padding, unknown here: the plain patch"},
  {kVexMap0ThenJumpIntoPadding, kStoreRbx, 0, kPatchSize, 5, 1, "a rejected start, then a jmp rel32 into the padding: the plain patch"},
};
// clang-format on

Built build_switched(const Bytes& before, const Bytes& entry) {
  std::vector<std::uint8_t> memory = join(before, entry);
  Lead lead{memory.data(), before.size(), false};
  lead.switch_entry = true;
  Built b{};
  b.status =
      build_trampoline(memory.data() + before.size(), entry.size(), kTarget, kNear, b.t, lead);
  return b;
}

TEST(Trampoline, SwitchEntryTakesThePaddingAndRelocatesFiveBytesOfInstructions) {
  for (const SwitchCase& c : kSwitchCases) {
    SCOPED_TRACE(c.text);
    const Built b = build_switched(c.before, c.entry);
    ASSERT_EQ(b.status, BuildStatus::ok);
    EXPECT_EQ(b.t.lead, c.lead);
    EXPECT_EQ(b.t.patch_size, c.patch_size);
    EXPECT_EQ(b.t.copied, c.copied);
    EXPECT_EQ(b.t.count, c.count);
    if (c.copied < kPatchSize) continue;  // the flow ends: no jump back
    expect_absolute_jump(b.t.code + b.t.size - 14, kTarget + c.copied);
    const Instruction first = decode_at(b.t, 0);
    if (first.branch == BranchKind::none && !first.rip_relative) {
      EXPECT_EQ(Bytes(b.t.code, b.t.code + c.copied),
                Bytes(c.entry.begin(), c.entry.begin() + static_cast<long>(c.copied)));
    }
  }
  // A branch from the relocated bytes into those a later 5-byte jump would
  // cover comes back there cut: refused, switched or not.
  const Built into_cut = build_switched(int3s(19), {
                                                       0x74, 0x01,  // je +1: to the entry + 3
                                                       0xC3,        // ret
                                                       0xCC, 0xCC,  // int3 padding
                                                   });
  EXPECT_EQ(into_cut.status, BuildStatus::unsupported);
  EXPECT_EQ(into_cut.t.refusal, Refusal::branch_into_patch);
}

// What the padding check answers, and where it refused.
struct PaddingRow {
  Bytes before;
  bool in_function;
  PaddingVerdict verdict;
  std::size_t start;
  const char* text;
};

// clang-format off
const PaddingRow kPaddingRows[] = {
  {int3s(19), false, PaddingVerdict::unreached, 0, "int3 only"},
  {kEpilogueThenPadding, false, PaddingVerdict::unreached, 0, "VEX map 0 from the epilogue's C4"},
  {int3s(18), false, PaddingVerdict::short_lead, 0, "18 bytes known"},
  {join(int3s(15), {0x90, 0xCC, 0xCC, 0xCC}), false, PaddingVerdict::not_int3, 0, "a nop among the 5 bytes"},
  {int3s(19), true, PaddingVerdict::in_function, 0, "a function table covers the padding"},
  {join(join(int3s(13), {0xB8}), int3s(5)), false, PaddingVerdict::reached, 6, "mov eax, imm32 at the sixth byte before the entry"},
  {kVexMap0ThenJumpIntoPadding, false, PaddingVerdict::reached, 6, "jmp rel32 after a rejected start"},
  {kRex2ThenPadding, false, PaddingVerdict::unknown, 9, "REX2"},
  {kEvexMap4IntoPadding, false, PaddingVerdict::unknown, 11, "EVEX map 4"},
};
// clang-format on

TEST(Trampoline, PaddingCheckSaysWhatRefusedThePadding) {
  for (const PaddingRow& row : kPaddingRows) {
    SCOPED_TRACE(row.text);
    const std::vector<std::uint8_t> memory(row.before);
    const PaddingCheck c =
        check_padding_before(Lead{memory.data(), memory.size(), row.in_function});
    EXPECT_EQ(c.verdict, row.verdict);
    EXPECT_EQ(c.start, row.start);
    EXPECT_STRNE(padding_verdict_text(c.verdict), "");
  }
}

struct BadEntry {
  Bytes entry;
  BuildStatus status;
  Refusal why;
  std::uint64_t trampoline;
  const char* text;
};

constexpr auto kUnsupported = BuildStatus::unsupported;
constexpr auto kTruncated = BuildStatus::truncated;
constexpr auto kInvalid = BuildStatus::invalid;

// clang-format off
const BadEntry kBad[] = {
  {{0xE2, 0x10, 0x90, 0x90, 0x90}, kUnsupported, Refusal::short_branch_out, kNear, "loop out of the entry"},
  {{0xC3, 0x0F, 0x0B, 0xCC, 0xCC}, kUnsupported, Refusal::no_padding_after_end, kNear, "ret, then ud2: not padding"},
  {{0xE3, 0x10, 0x90, 0x90, 0x90}, kUnsupported, Refusal::short_branch_out, kNear, "jrcxz out of the entry"},
  {{0x48, 0x8B, 0x05, 0, 0, 0, 0}, kUnsupported, Refusal::rip_out_of_reach, kFar, "mov rax, [rip]: disp32 overflows"},
  {{0x67, 0x8B, 0x05, 0, 0, 0, 0}, kUnsupported, Refusal::eip_relative, kNear, "mov eax, [eip]: 32-bit wrap"},
  {{0x8B, 0x05, 0xFA, 0xFF, 0xFF, 0xFF}, kUnsupported, Refusal::reads_patch, kNear, "mov eax, [rip-6]: reads the patch"},
  {{0xEB, 0x01, 0xCC, 0xCC, 0xCC}, kUnsupported, Refusal::branch_into_patch, kNear, "jmp into the overwritten padding"},
  {{0x74, 0x01, 0x48, 0x8B, 0xC1}, kUnsupported, Refusal::branch_mid_instruction, kNear, "je into the middle of mov rax, rcx"},
  {{0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, kUnsupported, Refusal::call_into_entry, kNear, "call into the entry"},
  {{0xC7, 0xF8, 0x10, 0, 0, 0}, kUnsupported, Refusal::transaction_start, kNear, "xbegin"},
  {{0xC3, 0x48, 0x8B, 0xC1, 0x90}, kUnsupported, Refusal::no_padding_after_end, kNear, "ret followed by code"},
  {{0xEB, 0xF9, 0x90, 0x90, 0x90}, kUnsupported, Refusal::no_padding_after_end, kNear, "a switched entry, jmp rel8 into the padding before it: what follows is live"},
  {{0x48, 0x89, 0x4C}, kTruncated, Refusal::none, kNear, "cut inside the first instruction"},
  {{0x55, 0x48, 0x89}, kTruncated, Refusal::none, kNear, "cut inside the second instruction"},
  {{0xC3, 0xCC}, kTruncated, Refusal::none, kNear, "ret, padding unreadable"},
  {{}, kTruncated, Refusal::none, kNear, "nothing readable"},
  {{0x06, 0x90, 0x90, 0x90, 0x90}, kInvalid, Refusal::none, kNear, "push es"},
  {{0x55, 0xFF, 0xFF, 0x90, 0x90}, kInvalid, Refusal::none, kNear, "FF /7 after push rbp"},
};
// clang-format on

TEST(Trampoline, RefusedEntries) {
  for (const BadEntry& row : kBad) {
    SCOPED_TRACE(row.text);
    const Built b = build(row.entry, row.trampoline);
    EXPECT_EQ(b.status, row.status);
    EXPECT_EQ(b.t.refusal, row.why);
    EXPECT_EQ(b.t.size, 0u);
    EXPECT_EQ(std::string(refusal_text(b.t.refusal)).empty(), row.why == Refusal::none);
  }
}

TEST(Trampoline, LeaOfTheEntryItselfIsRebased) {
  const Bytes entry = {0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF};  // lea rax, [rip-7] (the entry)
  const Built b = build(entry);
  ASSERT_EQ(b.status, BuildStatus::ok);
  std::int32_t disp = 0;
  std::memcpy(&disp, b.t.code + 3, 4);
  EXPECT_EQ(kNear + 7 + static_cast<std::uint64_t>(std::int64_t{disp}), kTarget);
}

}  // namespace
}  // namespace hook
