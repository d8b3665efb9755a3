#include "hook/trampoline.h"

#include <bit>
#include <cstring>
#include <limits>

#include "hook/x64_decoder.h"

namespace hook {
namespace {

static_assert(std::endian::native == std::endian::little, "code is emitted as little-endian");
// Each instruction is at least one byte long.
static_assert(kMaxRelocated >= kPatchSize);
// The entry's jmp rel8 reaches the 5-byte jump just before the entry.
static_assert(kShortJumpSize < kPatchSize && kPatchSize + kShortJumpSize <= 128);

#pragma pack(push, 1)
// FF 25 00 00 00 00      jmp qword [rip+0]
// dq address
struct AbsoluteJump {
  std::uint8_t opcode = 0xFF;
  std::uint8_t modrm = 0x25;
  std::uint32_t disp = 0;
  std::uint64_t address = 0;
};
static_assert(sizeof(AbsoluteJump) == 14);

// FF 15 02 00 00 00      call qword [rip+2]
// EB 08                  jmp $+10 (over the address)
// dq address
struct AbsoluteCall {
  std::uint8_t opcode = 0xFF;
  std::uint8_t modrm = 0x15;
  std::uint32_t disp = 2;
  std::uint8_t jmp = 0xEB;
  std::uint8_t skip = 0x08;
  std::uint64_t address = 0;
};
static_assert(sizeof(AbsoluteCall) == 16);

// 7x 0E                  j<not cc> $+16 (over the absolute jump)
// FF 25 00 00 00 00      jmp qword [rip+0]
// dq address
struct AbsoluteJcc {
  std::uint8_t opcode = 0x70;
  std::uint8_t skip = sizeof(AbsoluteJump);
  AbsoluteJump jump;
};
static_assert(sizeof(AbsoluteJcc) == 16);
#pragma pack(pop)

// How one entry instruction is placed in the trampoline.
enum class Form : std::uint8_t {
  copy,           // bytes unchanged
  rip_relative,   // bytes with the disp32 rebased
  internal,       // branch into the copied bytes: displacement re-targeted
  absolute_jmp,   // jmp out of the copied bytes
  absolute_call,  // call out of the copied bytes
  absolute_jcc,   // jcc out of the copied bytes
};

struct Planned {
  Instruction insn;
  std::size_t old_offset = 0;
  std::size_t new_offset = 0;
  std::size_t size = 0;
  Form form = Form::copy;
  std::size_t internal_index = 0;  // for Form::internal: the instruction branched to
};

constexpr bool is_padding(std::uint8_t b) {
  return b == 0xCC || b == 0x90 || b == 0x00;
}

// Whether only padding lies between a function's end at `from` and `to`, the
// end of the patch: int3, nop or zero fill, or the multi-byte nops (0F 1F,
// 66 90 and their prefixed forms) that assemblers align functions with.
// Nothing runs these bytes, so a nop that reaches past the patch may be cut.
bool padding_follows(const std::uint8_t* entry, std::size_t from, std::size_t to,
                     std::size_t available, std::uint64_t target_address) {
  std::size_t i = from;
  while (i < to) {
    if (is_padding(entry[i])) {
      ++i;
      continue;
    }
    Instruction nop{};
    if (decode(entry + i, available - i, target_address + i, nop) != DecodeStatus::ok) return false;
    const bool multi_byte_nop = (nop.map == OpcodeMap::map0f && nop.opcode == 0x1F) ||
                                (nop.map == OpcodeMap::legacy && nop.opcode == 0x90);
    if (!multi_byte_nop) return false;
    i += nop.length;
  }
  return true;
}

bool unreached_padding_before(const Lead& lead) {
  return check_padding_before(lead).verdict == PaddingVerdict::unreached;
}

bool fits(std::int64_t value, std::uint8_t size) {
  if (size == 1) return value >= -128 && value <= 127;
  if (size == 2) return value >= -32768 && value <= 32767;
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

void write_le(std::uint8_t* p, std::int64_t value, std::uint8_t size) {
  const auto v = static_cast<std::uint64_t>(value);
  for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::int32_t read_disp32(const std::uint8_t* p) {
  std::int32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void emit(std::uint8_t* at, const T& form) {
  std::memcpy(at, &form, sizeof form);
}

// Picks the form of a relative branch. `copied` and `cut` bound the entry
// bytes that are relocated and those a branch must not land in.
Refusal plan_branch(Planned* plan, std::size_t count, std::size_t i, std::uint64_t target,
                    std::size_t copied, std::size_t cut) {
  Planned& p = plan[i];
  const std::uint64_t to = p.insn.target;
  const bool inside = to >= target && to - target < copied;
  if (!inside && to >= target && to - target < cut) return Refusal::branch_into_patch;
  if (p.insn.branch == BranchKind::xbegin) return Refusal::transaction_start;
  if (inside) {
    // A call into its own entry would leave a return address inside the trampoline
    // that the code may rely on; nothing sane does this.
    if (p.insn.branch == BranchKind::call) return Refusal::call_into_entry;
    for (std::size_t j = 0; j < count; ++j) {
      if (plan[j].old_offset != to - target) continue;
      p.form = Form::internal;
      p.internal_index = j;
      p.size = p.insn.length;
      return Refusal::none;
    }
    return Refusal::branch_mid_instruction;
  }
  switch (p.insn.branch) {
    case BranchKind::jmp:
      p.form = Form::absolute_jmp;
      p.size = sizeof(AbsoluteJump);
      return Refusal::none;
    case BranchKind::call:
      p.form = Form::absolute_call;
      p.size = sizeof(AbsoluteCall);
      return Refusal::none;
    case BranchKind::jcc:
      p.form = Form::absolute_jcc;
      p.size = sizeof(AbsoluteJcc);
      return Refusal::none;
    default:  // loop/jrcxz have only rel8 forms
      return Refusal::short_branch_out;
  }
}

// Emits instruction `p` at out.code + p.new_offset.
Refusal emit_instruction(const Planned* plan, const Planned& p, const std::uint8_t* entry,
                         std::uint64_t target, std::uint64_t trampoline, Trampoline& out) {
  std::uint8_t* at = out.code + p.new_offset;
  const std::uint8_t* from = entry + p.old_offset;
  switch (p.form) {
    case Form::copy:
      std::memcpy(at, from, p.size);
      return Refusal::none;
    case Form::rip_relative: {
      const std::uint64_t end_old = target + p.old_offset + p.insn.length;
      const std::uint64_t end_new = trampoline + p.new_offset + p.insn.length;
      const std::uint64_t address =
          end_old + static_cast<std::uint64_t>(read_disp32(from + p.insn.rip_disp_offset));
      const auto disp = static_cast<std::int64_t>(address - end_new);
      if (!fits(disp, 4)) return Refusal::rip_out_of_reach;
      std::memcpy(at, from, p.size);
      write_le(at + p.insn.rip_disp_offset, disp, 4);
      return Refusal::none;
    }
    case Form::internal: {
      const Planned& to = plan[p.internal_index];
      const auto disp = static_cast<std::int64_t>(to.new_offset) -
                        static_cast<std::int64_t>(p.new_offset + p.insn.length);
      if (!fits(disp, p.insn.branch_disp_size)) return Refusal::internal_out_of_reach;
      std::memcpy(at, from, p.size);
      write_le(at + p.insn.branch_disp_offset, disp, p.insn.branch_disp_size);
      return Refusal::none;
    }
    case Form::absolute_jmp: {
      AbsoluteJump jmp;
      jmp.address = p.insn.target;
      emit(at, jmp);
      return Refusal::none;
    }
    case Form::absolute_call: {
      AbsoluteCall call;
      call.address = p.insn.target;
      emit(at, call);
      return Refusal::none;
    }
    case Form::absolute_jcc: {
      AbsoluteJcc jcc;
      jcc.opcode = static_cast<std::uint8_t>(0x70 | (p.insn.condition ^ 1u));
      jcc.jump.address = p.insn.target;
      emit(at, jcc);
      return Refusal::none;
    }
  }
  return Refusal::too_long;  // not reached: every form is handled above
}

BuildStatus refuse(Refusal why, Trampoline& out) {
  out = Trampoline{};
  out.refusal = why;
  return BuildStatus::unsupported;
}

}  // namespace

// Any instruction touching the padding starts at most kMaxInstructionLength - 1
// bytes before it. An int3 or an instruction the processor rejects traps, so
// no path of the program runs from such a start into the padding.
PaddingCheck check_padding_before(const Lead& lead) noexcept {
  if (lead.bytes == nullptr || lead.size < kLeadWindow) return {PaddingVerdict::short_lead};
  const std::uint8_t* entry = lead.bytes + lead.size;
  for (std::size_t back = 1; back <= kPatchSize; ++back) {
    if (entry[-static_cast<std::ptrdiff_t>(back)] != 0xCC) return {PaddingVerdict::not_int3};
  }
  if (lead.in_function) return {PaddingVerdict::in_function};
  for (std::size_t back = kLeadWindow; back > kPatchSize; --back) {
    const std::uint8_t* at = entry - static_cast<std::ptrdiff_t>(back);
    if (*at == 0xCC) continue;  // int3, one byte: 0xCC is no prefix
    Instruction insn{};
    switch (decode(at, back - kPatchSize, 0, insn)) {
      case DecodeStatus::ok:       // ends before the padding: only those bytes were given
      case DecodeStatus::invalid:  // decided from the bytes before the padding: traps there
        continue;
      case DecodeStatus::truncated:
        return {PaddingVerdict::reached, back};
      case DecodeStatus::unknown:
        return {PaddingVerdict::unknown, back};
    }
    return {PaddingVerdict::unknown, back};  // not reached: every status is handled above
  }
  return {PaddingVerdict::unreached};
}

const char* padding_verdict_text(PaddingVerdict verdict) noexcept {
  switch (verdict) {
    case PaddingVerdict::unreached:
      return "int3 padding that no code runs";
    case PaddingVerdict::short_lead:
      return "bytes before the entry not all readable and executable";
    case PaddingVerdict::in_function:
      return "padding inside a function-table entry";
    case PaddingVerdict::not_int3:
      return "fewer than 5 int3 bytes before the entry";
    case PaddingVerdict::reached:
      return "an instruction before the padding runs into it";
    case PaddingVerdict::unknown:
      return "an encoding the decoder does not know before the padding";
  }
  return "";
}

const char* refusal_text(Refusal why) noexcept {
  switch (why) {
    case Refusal::none:
      return "";
    case Refusal::no_padding_after_end:
      return "function ends inside the patch, no padding after it";
    case Refusal::no_padding_before:
      return "function too short for the patch, no int3 padding before it";
    case Refusal::short_branch_out:
      return "loop/jrcxz out of the copied bytes";
    case Refusal::branch_into_patch:
      return "branch into the overwritten bytes";
    case Refusal::branch_mid_instruction:
      return "branch into the middle of a copied instruction";
    case Refusal::call_into_entry:
      return "call into the copied bytes";
    case Refusal::transaction_start:
      return "xbegin";
    case Refusal::eip_relative:
      return "EIP-relative operand";
    case Refusal::reads_patch:
      return "RIP-relative access to the overwritten bytes";
    case Refusal::rip_out_of_reach:
      return "RIP-relative target out of reach of the trampoline";
    case Refusal::internal_out_of_reach:
      return "re-targeted internal branch out of reach";
    case Refusal::too_long:
      return "relocated entry too long for a trampoline";
  }
  return "";
}

namespace {

// Builds the trampoline; with `switching`, over the padding before the entry,
// when the padding qualifies and the first instruction is long enough.
BuildStatus build(const std::uint8_t* entry, std::size_t available, std::uint64_t target_address,
                  std::uint64_t trampoline_address, Trampoline& out, const Lead& lead,
                  bool switching) {
  out = Trampoline{};
  if (entry == nullptr || available == 0) return BuildStatus::truncated;

  // Whole instructions until the patch is covered or the flow ends. A switched
  // entry covers as much, although its own patch is 2 bytes: the trampoline
  // then jumps back past any 5-byte jump written at that entry later (by a
  // hook of ours built without the padding, or by another library), and a
  // thread still inside it never returns into the middle of one.
  Planned plan[kMaxRelocated];
  std::size_t count = 0;
  std::size_t copied = 0;
  while (copied < kPatchSize) {
    Planned& p = plan[count];
    const DecodeStatus s =
        decode(entry + copied, available - copied, target_address + copied, p.insn);
    if (s == DecodeStatus::truncated) return BuildStatus::truncated;
    if (s != DecodeStatus::ok) return BuildStatus::invalid;
    p.old_offset = copied;
    copied += p.insn.length;
    ++count;
    if (p.insn.ends_flow) break;
  }
  const bool switched =
      switching && plan[0].insn.length >= kShortJumpSize && unreached_padding_before(lead);
  std::size_t patch_size = copied < kPatchSize ? kPatchSize : copied;
  std::size_t lead_size = 0;
  if (switched) {
    patch_size = kShortJumpSize;
    lead_size = kPatchSize;
  }

  // A function that ends early may be patched over only when padding follows
  // it; one that ends within a short jump may instead take the 5-byte jump in
  // the padding before it and a jmp rel8 there at its entry.
  // An entry that is one jmp rel8 into the kPatchSize bytes before it is a
  // switched one (by this engine or another): the bytes after that jump are
  // the rest of a live instruction, which the trampoline behind the padding
  // returns into, however much they look like padding.
  const Instruction& first = plan[0].insn;
  if (!switched && count == 1 && first.branch == BranchKind::jmp &&
      first.length == kShortJumpSize && first.target == target_address - kPatchSize) {
    return refuse(Refusal::no_padding_after_end, out);
  }
  if (!switched && copied < kPatchSize) {
    const bool padded = available >= kPatchSize &&
                        padding_follows(entry, copied, kPatchSize, available, target_address);
    const bool short_fits =
        !padded && copied <= kShortJumpSize && available >= kShortJumpSize &&
        padding_follows(entry, copied, kShortJumpSize, available, target_address);
    if (short_fits && unreached_padding_before(lead)) {
      patch_size = kShortJumpSize;
      lead_size = kPatchSize;
    } else if (!padded) {
      if (available < kPatchSize) return BuildStatus::truncated;
      return refuse(short_fits ? Refusal::no_padding_before : Refusal::no_padding_after_end, out);
    }
  }

  // The bytes a relocated branch must not land in: those overwritten now, and
  // for a switched entry all those a later 5-byte jump there would cover.
  const std::size_t cut = switched && copied < kPatchSize ? kPatchSize : patch_size;

  for (std::size_t i = 0; i < count; ++i) {
    Planned& p = plan[i];
    p.size = p.insn.length;
    if (p.insn.branch != BranchKind::none) {
      const Refusal why = plan_branch(plan, count, i, target_address, copied, cut);
      if (why != Refusal::none) return refuse(why, out);
    } else if (p.insn.rip_relative) {
      // EIP-relative addresses wrap at 4 GiB: not rebased.
      if (p.insn.addr32) return refuse(Refusal::eip_relative, out);
      // A data access to the bytes the hook overwrites would read the patch instead.
      const std::uint64_t address =
          target_address + p.old_offset + p.insn.length +
          static_cast<std::uint64_t>(read_disp32(entry + p.old_offset + p.insn.rip_disp_offset));
      const bool is_lea = p.insn.map == OpcodeMap::legacy && p.insn.opcode == 0x8D;
      if (!is_lea && address + lead_size >= target_address &&
          address + lead_size - target_address < lead_size + patch_size)
        return refuse(Refusal::reads_patch, out);
      p.form = Form::rip_relative;
    }
  }

  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    plan[i].new_offset = size;
    size += plan[i].size;
  }
  const bool jump_back = !plan[count - 1].insn.ends_flow;
  if (size + (jump_back ? sizeof(AbsoluteJump) : 0) > kMaxTrampolineSize)
    return refuse(Refusal::too_long, out);

  Trampoline t{};
  for (std::size_t i = 0; i < count; ++i) {
    const Refusal why =
        emit_instruction(plan, plan[i], entry, target_address, trampoline_address, t);
    if (why != Refusal::none) return refuse(why, out);
    t.old_offset[i] = static_cast<std::uint8_t>(plan[i].old_offset);
    t.new_offset[i] = static_cast<std::uint8_t>(plan[i].new_offset);
  }
  if (jump_back) {
    AbsoluteJump back;
    back.address = target_address + copied;
    emit(t.code + size, back);
    size += sizeof back;
  }
  t.size = size;
  t.patch_size = patch_size;
  t.lead = lead_size;
  t.copied = copied;
  t.count = count;
  out = t;
  return BuildStatus::ok;
}

}  // namespace

BuildStatus build_trampoline(const std::uint8_t* entry, std::size_t available,
                             std::uint64_t target_address, std::uint64_t trampoline_address,
                             Trampoline& out, const Lead& lead) noexcept {
  if (lead.switch_entry && build(entry, available, target_address, trampoline_address, out, lead,
                                 true) == BuildStatus::ok) {
    return BuildStatus::ok;
  }
  return build(entry, available, target_address, trampoline_address, out, lead, false);
}

}  // namespace hook
