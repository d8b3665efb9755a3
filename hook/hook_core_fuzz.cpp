// libFuzzer target: decodes and relocates random bytes. Never crashes, never
// reads past `available` (exact-size copies under ASan), and the decoder's
// answer for an instruction, or that the bytes are none, does not depend on
// the bytes after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hook/trampoline.h"
#include "hook/x64_decoder.h"

namespace {

constexpr std::uint64_t kTarget = 0x7FF612340000;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const hook::Instruction& a, const hook::Instruction& b) {
  return a.length == b.length && a.rip_relative == b.rip_relative &&
         a.rip_disp_offset == b.rip_disp_offset && a.branch == b.branch && a.target == b.target &&
         a.ends_flow == b.ends_flow && a.map == b.map && a.opcode == b.opcode;
}

void fuzz_decoder(const std::uint8_t* data, std::size_t size) {
  hook::Instruction full;
  const hook::DecodeStatus s = hook::decode(data, size, kTarget, full);
  // invalid and unknown are decided by the bytes read: more bytes after a cut
  // that answers either give the same answer (the padding check relies on it).
  for (std::size_t n = 0; n < size && n <= hook::kMaxInstructionLength; ++n) {
    const std::vector<std::uint8_t> cut(data, data + n);
    hook::Instruction part;
    const hook::DecodeStatus c = hook::decode(cut.data(), cut.size(), kTarget, part);
    check(c == hook::DecodeStatus::ok || c == hook::DecodeStatus::truncated || c == s);
  }
  if (s != hook::DecodeStatus::ok) {
    check(full.length == 0);
    return;
  }
  check(full.length >= 1 && full.length <= hook::kMaxInstructionLength && full.length <= size);
  const std::vector<std::uint8_t> exact(data, data + full.length);
  hook::Instruction again;
  check(hook::decode(exact.data(), exact.size(), kTarget, again) == hook::DecodeStatus::ok);
  check(same(full, again));
  const std::vector<std::uint8_t> cut(data, data + full.length - 1);
  check(hook::decode(cut.data(), cut.size(), kTarget, again) == hook::DecodeStatus::truncated);
}

void fuzz_trampoline(const std::uint8_t* data, std::size_t size, std::uint64_t trampoline,
                     const hook::Lead& lead = {}) {
  hook::Trampoline t;
  const hook::BuildStatus s = hook::build_trampoline(data, size, kTarget, trampoline, t, lead);
  // A refusal always names its reason, and only a refusal does.
  check((s == hook::BuildStatus::unsupported) == (t.refusal != hook::Refusal::none));
  check(*hook::refusal_text(t.refusal) != '\0' || t.refusal == hook::Refusal::none);
  if (s != hook::BuildStatus::ok) {
    check(t.size == 0);
    return;
  }
  // With a lead only a short jump goes at the entry, and the padding it takes is int3.
  check(t.lead == 0 || (t.lead == hook::kPatchSize && t.patch_size == hook::kShortJumpSize));
  for (std::size_t i = 1; i <= t.lead; ++i) check(data[-static_cast<std::ptrdiff_t>(i)] == 0xCC);
  check(t.patch_size >= (t.lead != 0 ? hook::kShortJumpSize : hook::kPatchSize) &&
        t.patch_size <= size);
  // A switched entry's 2-byte patch covers the front of its first relocated
  // instruction, and the trampoline returns past the 5 bytes a later jump covers.
  const bool switched = lead.switch_entry && t.lead != 0 && t.copied >= hook::kShortJumpSize;
  check((t.copied <= t.patch_size || switched) && t.copied > 0);
  if (switched && t.copied < hook::kPatchSize) {
    hook::Instruction last;
    const std::size_t at = t.old_offset[t.count - 1];
    check(hook::decode(data + at, size - at, kTarget + at, last) == hook::DecodeStatus::ok &&
          last.ends_flow);
  }
  check(t.count >= 1 && t.count <= hook::kMaxRelocated);
  check(t.size > 0 && t.size <= hook::kMaxTrampolineSize);
  // Every relocated instruction starts where the offsets say and decodes.
  for (std::size_t i = 0; i < t.count; ++i) {
    check(t.old_offset[i] < t.copied && t.new_offset[i] < t.size);
    hook::Instruction insn;
    check(hook::decode(t.code + t.new_offset[i], t.size - t.new_offset[i],
                       trampoline + t.new_offset[i], insn) == hook::DecodeStatus::ok);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: where the trampoline lies relative to the target.
  const std::uint64_t trampoline = kTarget - 0x1000 + (std::uint64_t{data[0]} << 24);
  const std::vector<std::uint8_t> code(data + 1, data + size);
  fuzz_decoder(code.data(), code.size());
  fuzz_trampoline(code.data(), code.size(), trampoline);
  // The same bytes as what lies before an entry and the entry itself.
  if (code.size() > hook::kLeadWindow) {
    hook::Lead lead{code.data(), hook::kLeadWindow, (data[0] & 1) != 0};
    lead.switch_entry = (data[0] & 2) != 0;
    fuzz_trampoline(code.data() + hook::kLeadWindow, code.size() - hook::kLeadWindow, trampoline,
                    lead);
  }
  return 0;
}
