/*
 * Feeds hand-written byte rows to decode and compares its answers with the values kept beside
 * them. The rows of kValid serve two tests: one checks the decoded fields, the other cuts each
 * instruction short and then pads it with trailing bytes. The rows of kBad pair bytes with the
 * failure status they must give, and cases local to the remaining tests cover calls and
 * displacement fields. The tests reach the decoder through decode_exact, which lends it a buffer
 * holding exactly the bytes it may read, so a new instruction form usually needs just one more
 * row.
 */
#include "hook/x64_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hook {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Lies above 4 GiB, so a branch target cut to 32 bits would fail the comparison.
constexpr std::uint64_t kAt = 0x7FF612340000;  // address every row is decoded at

// A valid instruction and what the decoder must say about it. `rip` is the
// offset of the RIP-relative disp32 (0: none); `to` is the branch target
// relative to kAt.
struct Row {
  // Holds the instruction and nothing after it; the tests add or remove bytes themselves.
  Bytes bytes;
  // Appears in failure messages; no check depends on it.
  const char* text;
  // Must equal bytes.size(): the truncation test counts up to this value and expects each shorter
  // prefix to fail, and decode_exact may not be asked for more bytes than the row has.
  unsigned length;
  // Zero can mean "none" because an opcode and a ModRM byte come before such a displacement, so a
  // real offset is at least 2. In 48 8B 05 10 00 00 00 three bytes precede it, which gives 3.
  unsigned rip = 0;
  // Stays none for indirect jumps and calls such as FF 25 or FF D0, whose destination is not
  // encoded relative to the instruction.
  BranchKind branch = BranchKind::none;
  // Counted from the start of the instruction, not from its end, so it is the length plus the
  // signed displacement: EB 10 gives 2 + 10h = 12h, and 7F 80 gives 2 - 80h = -7Eh. It is compared
  // just for rows whose branch is not none.
  std::int64_t to = 0;
  // Independent of branch: jmp rax ends the flow with no relative branch, while je has a relative
  // branch and can still fall through.
  bool ends = false;
};

// These short names fill the branch column of kValid and keep each row on one line.
constexpr auto J = BranchKind::jmp;
constexpr auto C = BranchKind::jcc;
constexpr auto K = BranchKind::call;
constexpr auto L = BranchKind::loop;
constexpr auto XB = BranchKind::xbegin;
// Row is filled by position, so a row cannot skip a field: ret has to spell out 0, NB, 0 before it
// can set ends to true.
constexpr auto NB = BranchKind::none;

// clang-format off
const Row kValid[] = {
  // Prologue instructions of the two hooked host functions.
  {{0x48, 0x89, 0x4C, 0x24, 0x08}, "mov [rsp+8], rcx", 5},
  {{0x55}, "push rbp", 1},
  {{0x41, 0x55}, "push r13", 2},
  {{0x48, 0x8D, 0x6C, 0x24, 0xC8}, "lea rbp, [rsp-38h]", 5},
  {{0x48, 0x89, 0x54, 0x24, 0x10}, "mov [rsp+10h], rdx", 5},
  {{0x4C, 0x89, 0x44, 0x24, 0x18}, "mov [rsp+18h], r8", 5},
  {{0x48, 0x83, 0xEC, 0x28}, "sub rsp, 28h", 4},
  {{0x48, 0x8B, 0xD1}, "mov rdx, rcx", 3},
  {{0x4C, 0x8D, 0x44, 0x24, 0x38}, "lea r8, [rsp+38h]", 5},
  {{0xB9, 0x01, 0x00, 0x00, 0x00}, "mov ecx, 1", 5},
  // REX.W keeps a 32-bit immediate; only B8+r takes imm64.
  {{0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}, "sub rsp, 100h", 7},
  {{0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF}, "mov rax, -1", 7},
  {{0x48, 0x69, 0xC0, 0x10, 0x00, 0x00, 0x00}, "imul rax, rax, 10h", 7},
  {{0x48, 0xA9, 0x00, 0x00, 0x00, 0x80}, "test rax, 0FFFFFFFF80000000h", 6},
  {{0x48, 0x05, 0x78, 0x56, 0x34, 0x12}, "add rax, 12345678h", 6},
  {{0x66, 0x05, 0x34, 0x12}, "add ax, 1234h", 4},
  {{0x66, 0x48, 0x05, 0x78, 0x56, 0x34, 0x12}, "add rax, 12345678h (REX.W beats 66)", 7},
  {{0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, "mov rax, 0807060504030201h", 10},
  {{0x49, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8}, "mov r11, imm64", 10},
  {{0x41, 0xBB, 1, 2, 3, 4}, "mov r11d, 04030201h", 6},
  {{0x66, 0xB8, 0x34, 0x12}, "mov ax, 1234h", 4},
  {{0x48, 0x66, 0xB8, 0x34, 0x12}, "mov ax, 1234h (REX before 66 is ignored)", 5},
  {{0x66, 0x68, 0x34, 0x12}, "push 1234h (16-bit)", 4},
  {{0x68, 0x78, 0x56, 0x34, 0x12}, "push 12345678h", 5},
  {{0x6A, 0x01}, "push 1", 2},
  {{0x66, 0xC7, 0x45, 0xF8, 0x34, 0x12}, "mov word [rbp-8], 1234h", 6},
  // ModRM / SIB / displacement forms.
  {{0x8B, 0x44, 0x8D, 0x10}, "mov eax, [rbp+rcx*4+10h]", 4},
  {{0x41, 0x8B, 0x45, 0x00}, "mov eax, [r13+0]", 4},
  {{0x41, 0x8B, 0x04, 0x24}, "mov eax, [r12]", 4},
  {{0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00}, "mov eax, [1000h] (SIB, no base)", 7},
  {{0x42, 0x8B, 0x04, 0x2D, 0, 0, 0, 0}, "mov eax, [r13*1+0] (no base)", 8},
  {{0x64, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0}, "mov rax, fs:[28h]", 9},
  {{0x8B, 0x80, 0x00, 0x01, 0x00, 0x00}, "mov eax, [rax+100h]", 6},
  {{0x0F, 0x20, 0x05}, "mov rbp, cr0 (mod ignored)", 3},
  {{0x0F, 0x21, 0x04}, "mov rsp, dr0 (mod ignored)", 3},
  // RIP-relative operands.
  {{0x48, 0x8B, 0x05, 0x10, 0, 0, 0}, "mov rax, [rip+10h]", 7, 3},
  {{0x48, 0x8D, 0x0D, 0xF9, 0xFF, 0xFF, 0xFF}, "lea rcx, [rip-7]", 7, 3},
  {{0xC6, 0x05, 0, 0, 0, 0, 0x01}, "mov byte [rip+0], 1", 7, 2},
  {{0x48, 0xC7, 0x05, 0, 0, 0, 0, 1, 0, 0, 0}, "mov qword [rip+0], 1", 11, 3},
  {{0xF0, 0x48, 0x0F, 0xB1, 0x0D, 0, 0, 0, 0}, "lock cmpxchg [rip+0], rcx", 9, 5},
  {{0x67, 0x8B, 0x05, 0x10, 0, 0, 0}, "mov eax, [eip+10h]", 7, 3},
  {{0xF6, 0x0D, 0, 0, 0, 0, 0x80}, "test byte [rip+0], 80h (F6 /1)", 7, 2},
  {{0x66, 0x0F, 0x38, 0x00, 0x05, 0, 0, 0, 0}, "pshufb xmm0, [rip+0]", 9, 5},
  {{0x66, 0x0F, 0x3A, 0x63, 0x05, 0, 0, 0, 0, 0x0C}, "pcmpistri xmm0, [rip+0], 0Ch", 10, 5},
  {{0x0F, 0x0F, 0x05, 0, 0, 0, 0, 0x9E}, "pfadd mm0, [rip+0]", 8, 3},
  {{0xC5, 0xF9, 0x6F, 0x05, 0, 0, 0, 0}, "vmovdqa xmm0, [rip+0]", 8, 4},
  {{0xC4, 0xE2, 0x7D, 0x18, 0x05, 0, 0, 0, 0}, "vbroadcastss ymm0, [rip+0]", 9, 5},
  {{0xC4, 0xE3, 0x79, 0x0F, 0x05, 0, 0, 0, 0, 0x04}, "vpalignr xmm0, xmm0, [rip+0], 4", 10, 5},
  {{0x62, 0xF1, 0x7C, 0x48, 0x10, 0x05, 0, 0, 0, 0}, "vmovups zmm0, [rip+0]", 10, 6},
  {{0x62, 0xF2, 0x7D, 0x48, 0x58, 0x05, 0, 0, 0, 0}, "vpbroadcastd zmm0, [rip+0]", 10, 6},
  {{0xFF, 0x25, 0, 0, 0, 0}, "jmp [rip+0]", 6, 2, NB, 0, true},
  {{0xFF, 0x15, 0x02, 0, 0, 0}, "call [rip+2]", 6, 2},
  // 0x67 with moffs: 8-byte offset, 4 with 67; 66 changes the operand only.
  {{0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, "mov eax, [moffs64]", 9},
  {{0x48, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, "mov rax, [moffs64]", 10},
  {{0x67, 0xA1, 1, 2, 3, 4}, "mov eax, [moffs32]", 6},
  {{0x66, 0xA3, 1, 2, 3, 4, 5, 6, 7, 8}, "mov [moffs64], ax", 10},
  {{0xA2, 1, 2, 3, 4, 5, 6, 7, 8}, "mov [moffs64], al", 9},
  {{0x67, 0x8B, 0x44, 0x24, 0x08}, "mov eax, [esp+8]", 5},
  {{0x67, 0x48, 0x8B, 0x84, 0x24, 0, 1, 0, 0}, "mov rax, [esp+100h]", 9},
  // F6/F7: only /0 and /1 (TEST) carry an immediate.
  {{0xF6, 0xC1, 0x01}, "test cl, 1", 3},
  {{0xF6, 0xD8}, "neg al", 2},
  {{0xF7, 0xC1, 0x00, 0x00, 0x01, 0x00}, "test ecx, 10000h", 6},
  {{0x66, 0xF7, 0xC1, 0x00, 0x01}, "test cx, 100h", 5},
  {{0x48, 0xF7, 0xC1, 0xFF, 0, 0, 0}, "test rcx, 0FFh", 7},
  {{0xF7, 0xD8}, "neg eax", 2},
  {{0xF7, 0x75, 0xF8}, "div dword [rbp-8]", 3},
  // ENTER, ret imm16, 3DNow!, SSE4a, other 0F-map immediates.
  {{0xC8, 0x20, 0x00, 0x01}, "enter 20h, 1", 4},
  {{0x66, 0xC8, 0x20, 0x00, 0x00}, "enter 20h, 0 (66 changes nothing)", 5},
  {{0x0F, 0x0F, 0xC1, 0xB4}, "pfmul mm0, mm1", 4},
  {{0x0F, 0x0F, 0x44, 0x24, 0x08, 0xA0}, "pfcmpgt mm0, [rsp+8]", 6},
  {{0x66, 0x0F, 0x78, 0xC0, 0x08, 0x10}, "extrq xmm0, 8, 10h", 6},
  {{0xF2, 0x0F, 0x78, 0xC1, 0x08, 0x10}, "insertq xmm0, xmm1, 8, 10h", 6},
  {{0x0F, 0x78, 0xC8}, "vmread rax, rcx", 3},
  {{0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, "palignr xmm0, xmm1, 8", 6},
  {{0x66, 0x0F, 0x70, 0xC1, 0x1B}, "pshufd xmm0, xmm1, 1Bh", 5},
  {{0x0F, 0xBA, 0xE0, 0x05}, "bt eax, 5", 4},
  {{0x0F, 0xA4, 0xC1, 0x08}, "shld ecx, eax, 8", 4},
  {{0x66, 0x0F, 0xC4, 0xC0, 0x03}, "pinsrw xmm0, eax, 3", 5},
  {{0xF3, 0x0F, 0xA7, 0xC8}, "rep xcryptecb", 4},
  {{0xF3, 0x0F, 0xB8, 0xC1}, "popcnt eax, ecx", 4},
  {{0xF3, 0x0F, 0x1E, 0xFA}, "endbr64", 4},
  {{0x0F, 0x1F, 0x44, 0x00, 0x00}, "nop dword [rax+rax]", 5},
  {{0x66, 0x66, 0x2E, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0}, "data16 cs nop word [rax+rax+0]", 11},
  {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90},
   "14 x data16 nop (15 bytes)", 15},
  // VEX, EVEX, XOP.
  {{0xC5, 0xF8, 0x77}, "vzeroupper", 3},
  {{0xC5, 0xFD, 0x6F, 0x44, 0x24, 0x20}, "vmovdqa ymm0, [rsp+20h]", 6},
  {{0xC4, 0xE3, 0x7D, 0x18, 0xC1, 0x01}, "vinsertf128 ymm0, ymm0, xmm1, 1", 6},
  {{0xC5, 0xF9, 0x70, 0xC1, 0x1B}, "vpshufd xmm0, xmm1, 1Bh", 5},
  {{0xC5, 0xF1, 0x73, 0xD0, 0x04}, "vpsrlq xmm1, xmm0, 4", 5},
  {{0xC4, 0xE2, 0xF9, 0xF7, 0xC1}, "shlx rax, rcx, rax", 5},
  {{0xC4, 0xE3, 0xFB, 0xF0, 0xC1, 0x05}, "rorx rax, rcx, 5", 6},
  {{0x62, 0xF1, 0x7C, 0x48, 0x10, 0x44, 0x24, 0x01}, "vmovups zmm0, [rsp+40h] (disp8*64)", 8},
  {{0x62, 0xF1, 0x7C, 0x48, 0x10, 0xC1}, "vmovups zmm0, zmm1", 6},
  {{0x62, 0xF3, 0xFD, 0x48, 0x1B, 0xC1, 0x01}, "vextractf64x4 ymm1, zmm0, 1", 7},
  {{0x62, 0xF1, 0x7D, 0x48, 0x72, 0xE0, 0x03}, "vpsrad zmm0, zmm0, 3", 7},
  {{0x62, 0xF5, 0x7C, 0x48, 0x58, 0xC1}, "vaddph zmm0, zmm0, zmm1", 6},
  {{0x8F, 0xE8, 0x78, 0xC0, 0xC1, 0x05}, "vprotb xmm0, xmm1, 5", 6},
  {{0x8F, 0xE9, 0x78, 0x81, 0xC1}, "vfrczpd xmm0, xmm1", 5},
  {{0x8F, 0xEA, 0x78, 0x10, 0xC1, 1, 2, 3, 4}, "bextr eax, ecx, 04030201h", 9},
  {{0x8F, 0x45, 0xF8}, "pop qword [rbp-8]", 3},
  // Relative branches (66 on rel32 is ignored, as on Intel).
  {{0xEB, 0xFE}, "jmp $", 2, 0, J, 0, true},
  {{0xEB, 0x10}, "jmp $+12h", 2, 0, J, 0x12, true},
  {{0xE9, 0x00, 0x01, 0x00, 0x00}, "jmp $+105h", 5, 0, J, 0x105, true},
  {{0x66, 0xE9, 0x10, 0, 0, 0}, "jmp $+16h (66 ignored)", 6, 0, J, 0x16, true},
  {{0xF2, 0xE9, 0x10, 0, 0, 0}, "bnd jmp $+16h", 6, 0, J, 0x16, true},
  {{0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, "call $", 5, 0, K, 0},
  {{0x66, 0xE8, 0x10, 0, 0, 0}, "call $+16h (66 ignored)", 6, 0, K, 0x16},
  {{0x48, 0xE8, 0x10, 0, 0, 0}, "rex.w call $+16h", 6, 0, K, 0x16},
  {{0x74, 0x05}, "je $+7", 2, 0, C, 7},
  {{0x7F, 0x80}, "jg $-7Eh", 2, 0, C, -0x7E},
  {{0x3E, 0x74, 0x02}, "ds je $+5 (hint)", 3, 0, C, 5},
  {{0x0F, 0x85, 0xF0, 0xFF, 0xFF, 0xFF}, "jne $-0Ah", 6, 0, C, -0x0A},
  {{0x66, 0x0F, 0x84, 0x10, 0, 0, 0}, "je $+17h (66 ignored)", 7, 0, C, 0x17},
  {{0x2E, 0x0F, 0x82, 0x00, 0x01, 0, 0}, "cs jb $+107h", 7, 0, C, 0x107},
  {{0xE2, 0xFE}, "loop $", 2, 0, L, 0},
  {{0xE1, 0x10}, "loope $+12h", 2, 0, L, 0x12},
  {{0xE0, 0x10}, "loopne $+12h", 2, 0, L, 0x12},
  {{0xE3, 0x05}, "jrcxz $+7", 2, 0, L, 7},
  {{0x67, 0xE3, 0x05}, "jecxz $+8", 3, 0, L, 8},
  {{0xC7, 0xF8, 0x10, 0, 0, 0}, "xbegin $+16h", 6, 0, XB, 0x16},
  {{0x66, 0xC7, 0xF8, 0x10, 0x00}, "xbegin $+15h (rel16)", 5, 0, XB, 0x15},
  {{0xC6, 0xF8, 0x01}, "xabort 1", 3},
  // Flow enders.
  {{0xC3}, "ret", 1, 0, NB, 0, true},
  {{0xC2, 0x08, 0x00}, "ret 8", 3, 0, NB, 0, true},
  {{0xF3, 0xC3}, "rep ret", 2, 0, NB, 0, true},
  {{0xCB}, "retf", 1, 0, NB, 0, true},
  {{0xCA, 0x10, 0x00}, "retf 10h", 3, 0, NB, 0, true},
  {{0xCC}, "int3", 1, 0, NB, 0, true},
  {{0x48, 0xCF}, "iretq", 2, 0, NB, 0, true},
  {{0x0F, 0x0B}, "ud2", 2, 0, NB, 0, true},
  {{0xFF, 0xE0}, "jmp rax", 2, 0, NB, 0, true},
  {{0x41, 0xFF, 0xE3}, "jmp r11", 3, 0, NB, 0, true},
  {{0xFF, 0x6C, 0x24, 0x08}, "jmp far [rsp+8]", 4, 0, NB, 0, true},
  {{0xFF, 0xD0}, "call rax", 2},
  {{0xCD, 0x29}, "int 29h", 2},
};
// clang-format on

// Decodes from an exact-size heap copy, so that ASan catches any read past the end.
DecodeStatus decode_exact(const Bytes& bytes, std::size_t available, Instruction& out) {
  // The range constructor allocates for exactly these bytes, which lets ASan see a read one past
  // them. `available` must not exceed bytes.size(), or the range would run off the source. With 0
  // the copy is empty and data() may be null, so the decoder has to answer without reading.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<long>(available));
  // Instruction holds plain values and no pointers, so `out` stays usable after the copy is
  // destroyed.
  return decode(copy.data(), copy.size(), kAt, out);
}

// Checks length, RIP-relative operand, branch and flow end of each row. The calls, condition and
// displacement-location fields have tests of their own below.
TEST(X64Decoder, ValidInstructions) {
  for (const Row& row : kValid) {
    // Names the row in the messages of the checks below, which would otherwise show bare numbers.
    SCOPED_TRACE(row.text);
    // Made anew for each row, so that no field can carry over from the row before.
    Instruction insn;
    // Stops the whole test at the first row that does not decode: its zeroed fields would only add
    // misleading failures. The rows after it are then not checked in that run.
    ASSERT_EQ(decode_exact(row.bytes, row.bytes.size(), insn), DecodeStatus::ok);
    EXPECT_EQ(insn.length, row.length);
    // Ties the flag to the offset, so a decoder that sets one without the other fails on this line
    // or the next.
    EXPECT_EQ(insn.rip_relative, row.rip != 0);
    EXPECT_EQ(insn.rip_disp_offset, row.rip);
    EXPECT_EQ(insn.branch, row.branch);
    // Rows without a relative branch leave `to` at 0, which is no statement about their target.
    if (row.branch != BranchKind::none) {
      // A negative `to` becomes a large unsigned value and the addition wraps modulo 2^64, which
      // amounts to a subtraction: -7Eh gives 7FF61233FF82h.
      EXPECT_EQ(insn.target, kAt + static_cast<std::uint64_t>(row.to));
    }
    EXPECT_EQ(insn.ends_flow, row.ends);
  }
}

// Calls of every form, and their neighbours on the same opcodes that are not.
TEST(X64Decoder, CallsOfEveryForm) {
  // A separate table because Row has no column for calls.
  struct CallRow {
    Bytes bytes;
    const char* text;
    bool calls;
  };
  // For opcode FF the middle three bits of the ModRM byte choose the operation, and these rows
  // tell the neighbours apart: D0 is 11 010 000, so /2, a near call; 1C is 00 011 100, so /3, a
  // far call; E0 gives /4, a jump; 30 gives /6, a push.
  const CallRow rows[] = {
      {{0xE8, 0x10, 0x00, 0x00, 0x00}, "call $+15h", true},
      {{0xFF, 0xD0}, "call rax", true},
      {{0x41, 0xFF, 0xD3}, "call r11", true},
      {{0xFF, 0x15, 0x02, 0x00, 0x00, 0x00}, "call qword [rip+2]", true},
      {{0xFF, 0x1C, 0x24}, "call far [rsp]", true},
      {{0xFF, 0xE0}, "jmp rax", false},
      {{0xFF, 0x30}, "push qword [rax]", false},
      {{0xE9, 0x00, 0x00, 0x00, 0x00}, "jmp $+5", false},
      {{0xC3}, "ret", false},
  };
  for (const CallRow& row : rows) {
    Instruction insn;
    ASSERT_EQ(decode_exact(row.bytes, row.bytes.size(), insn), DecodeStatus::ok) << row.text;
    EXPECT_EQ(insn.calls, row.calls) << row.text;
  }
}

// Every proper prefix of a valid instruction is truncated, never read past;
// bytes after the instruction change nothing.
TEST(X64Decoder, PrefixesOfValidInstructionsAreTruncated) {
  // Reuses kValid, so a row added there is also tested cut short and with bytes behind it.
  for (const Row& row : kValid) {
    SCOPED_TRACE(row.text);
    Instruction insn;
    // Runs from 0 to length - 1, so a five-byte row is decoded with 0, 1, 2, 3 and 4 bytes. The
    // answer must be truncated and not invalid, because the missing bytes would still complete the
    // instruction.
    for (std::size_t n = 0; n < row.length; ++n)
      EXPECT_EQ(decode_exact(row.bytes, n, insn), DecodeStatus::truncated) << n << " bytes";
    // kValid is const, so the padding goes onto a copy.
    Bytes longer = row.bytes;
    // Sixteen extra bytes make even a one-byte row longer than the 15-byte instruction limit. The
    // limit has to apply to the instruction and not to the buffer: push rbp arrives here as 17
    // bytes and must still decode with length 1.
    longer.insert(longer.end(), 16, 0xCC);
    ASSERT_EQ(decode_exact(longer, longer.size(), insn), DecodeStatus::ok);
    EXPECT_EQ(insn.length, row.length);
  }
}

// Checks where the displacement lies and how wide it is, which a caller needs to rewrite a branch
// in place, together with the condition code.
TEST(X64Decoder, BranchFieldsLocateTheDisplacement) {
  Instruction insn;
  // The prefix 2E, then 0F and 85, put the displacement at offset 3. F0 FF FF FF is -16, and 7 -
  // 16 gives the -9 in the text.
  const Bytes jne = {0x2E, 0x0F, 0x85, 0xF0, 0xFF, 0xFF, 0xFF};  // cs jne $-9
  ASSERT_EQ(decode_exact(jne, jne.size(), insn), DecodeStatus::ok);
  // The low nibble of the second opcode byte, 85.
  EXPECT_EQ(insn.condition, 5u);
  EXPECT_EQ(insn.branch_disp_offset, 3u);
  EXPECT_EQ(insn.branch_disp_size, 4u);
  // The short form has no prefix and a single opcode byte, so both offset and size drop to 1. The
  // same insn is decoded into again, so values left over from the jne would show up here.
  const Bytes jl = {0x7C, 0x02};  // jl $+4
  ASSERT_EQ(decode_exact(jl, jl.size(), insn), DecodeStatus::ok);
  // The low nibble of 7C; the long and the short form number their conditions alike.
  EXPECT_EQ(insn.condition, 0xCu);
  EXPECT_EQ(insn.branch_disp_offset, 1u);
  EXPECT_EQ(insn.branch_disp_size, 1u);
}

// Carries no expected fields, since a failed decode reports nothing but its status.
struct BadRow {
  Bytes bytes;
  // Depends on what the bytes present already decide. C4 20 5F is invalid after three bytes
  // because the low five bits of 20 select map 0, whereas 66 66 is truncated because an opcode
  // could still follow. Fifteen prefixes are invalid, not truncated: an opcode would be the
  // sixteenth byte.
  DecodeStatus status;
  const char* text;
};

constexpr auto kInvalid = DecodeStatus::invalid;
constexpr auto kTruncated = DecodeStatus::truncated;
constexpr auto kUnknown = DecodeStatus::unknown;

// clang-format off
const BadRow kBad[] = {
  {{0x06}, kInvalid, "push es"},
  {{0x07}, kInvalid, "pop es"},
  {{0x0E}, kInvalid, "push cs"},
  {{0x16}, kInvalid, "push ss"},
  {{0x17}, kInvalid, "pop ss"},
  {{0x1E}, kInvalid, "push ds"},
  {{0x1F}, kInvalid, "pop ds"},
  {{0x27}, kInvalid, "daa"},
  {{0x2F}, kInvalid, "das"},
  {{0x37}, kInvalid, "aaa"},
  {{0x3F}, kInvalid, "aas"},
  {{0x60}, kInvalid, "pusha"},
  {{0x61}, kInvalid, "popa"},
  {{0x62, 0x00, 0x00, 0x00, 0x00}, kUnknown, "bound; EVEX with P1 bit 2 clear (an index register above 15)"},
  {{0x62, 0xF9, 0x7C, 0x48, 0x10, 0xC1}, kUnknown, "EVEX with P0 bit 3 set (a base register above 15)"},
  {{0x62, 0xF4, 0x7C, 0x08, 0x81, 0xC0, 1, 0, 0, 0}, kUnknown, "EVEX map 4: add eax, 1 with 32 general registers"},
  {{0x62, 0xF7, 0x7F, 0x08, 0xF8, 0xC0, 1, 0, 0, 0}, kUnknown, "EVEX map 7"},
  {{0x62, 0xF0, 0x7C, 0x08, 0x10, 0xC1}, kUnknown, "EVEX map 0"},
  {{0x82, 0xC0, 0x01}, kInvalid, "add al, 1 (82 alias)"},
  {{0x9A, 1, 2, 3, 4, 5, 6}, kInvalid, "call far ptr16:32"},
  {{0xC4, 0xE0, 0x7D, 0x18, 0xC1}, kInvalid, "les / VEX map 0"},
  {{0xC4, 0x20, 0x5F}, kInvalid, "VEX map 0 decided before its opcode's operands (add rsp, 20h; pop rdi cut at C4)"},
  {{0xC4, 0x28, 0xC3}, kInvalid, "VEX map 8 (add rsp, 28h; ret cut at C4)"},
  {{0xC4, 0x3F, 0x00}, kInvalid, "VEX map 31"},
  {{0xC4, 0xE4, 0x78, 0x10, 0xC1}, kUnknown, "VEX map 4"},
  {{0xC4, 0xE5, 0x78, 0x10, 0xC1}, kUnknown, "VEX map 5"},
  {{0xC4, 0xE6, 0x78, 0x10, 0xC1}, kUnknown, "VEX map 6"},
  {{0xC4, 0xE7, 0x7B, 0xF8, 0xC0, 0, 0, 0, 0}, kUnknown, "VEX map 7: a read of a user MSR, imm32"},
  {{0x48, 0xC4, 0x20, 0x5F}, kInvalid, "REX before VEX map 0"},
  {{0xC5, 0xF8, 0x85, 0, 0, 0, 0}, kInvalid, "VEX 0F 85 (Knights Corner only)"},
  {{0xCE}, kInvalid, "into"},
  {{0xD4, 0x0A}, kInvalid, "aam"},
  {{0xD5, 0x0A}, kUnknown, "aad; a REX2 prefix where 32 general registers exist"},
  {{0x66, 0xD5, 0x01, 0x00, 0xC0}, kUnknown, "66, then REX2"},
  {{0xD5}, kUnknown, "D5 alone"},
  {{0xD6}, kInvalid, "salc"},
  {{0xEA, 1, 2, 3, 4, 5, 6}, kInvalid, "jmp far ptr16:32"},
  {{0x8D, 0xC0}, kInvalid, "lea eax, eax"},
  {{0xFE, 0xD0}, kInvalid, "FE /2"},
  {{0xFF, 0xFF}, kInvalid, "FF /7"},
  {{0xFF, 0xD8}, kInvalid, "call far with a register operand"},
  {{0xC7, 0xC8, 0, 0, 0, 0}, kInvalid, "C7 /1"},
  {{0x0F, 0x04}, kInvalid, "0F 04"},
  {{0x0F, 0x0A}, kInvalid, "0F 0A"},
  {{0x0F, 0x24, 0xC0}, kInvalid, "mov from test register"},
  {{0x0F, 0x39}, kInvalid, "0F 39"},
  {{0x66, 0xC5, 0xF8, 0x77}, kInvalid, "66 before VEX"},
  {{0x48, 0xC5, 0xF8, 0x77}, kInvalid, "REX before VEX"},
  {{0xF3, 0x62, 0xF1, 0x7C, 0x48, 0x10, 0xC1}, kInvalid, "F3 before EVEX"},
  {{0x8F, 0xF0, 0x78, 0xC0, 0xC1}, kInvalid, "XOP map 16"},
  {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90},
   kInvalid, "15 x data16 nop (16 bytes)"},
  {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66},
   kInvalid, "15 prefixes and no opcode"},
  {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x48, 0x81, 0x84, 0x24, 0, 1},
   kInvalid, "prefixed add qword [rsp+100h], imm32 (19 bytes)"},
  {{}, kTruncated, "empty"},
  {{0x66, 0x66}, kTruncated, "prefixes only"},
};
// clang-format on

TEST(X64Decoder, InvalidAndTruncated) {
  // Includes the row with no bytes at all, which reaches the decoder with a size of 0.
  for (const BadRow& row : kBad) {
    SCOPED_TRACE(row.text);
    Instruction insn;
    // A fresh Instruction already has length 0, so without this value the last check would pass
    // even if decode never touched its output.
    insn.length = 99;
    EXPECT_EQ(decode_exact(row.bytes, row.bytes.size(), insn), row.status);
    // Stands for the promise that a failed decode leaves the output zeroed; of its fields, this
    // test looks at length alone.
    EXPECT_EQ(insn.length, 0u);
  }
}

}  // namespace
}  // namespace hook
