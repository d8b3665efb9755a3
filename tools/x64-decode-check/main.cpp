// x64-decode-check FILE...: sweeps the executable sections of ELF64 and PE32+
// files instruction by instruction and compares hook_core's decoder with Zydis
// (length, RIP-relative operand, relative branch kind and target).
// x64-decode-check --padding-leads PE...: the start positions the padding
// check decodes before each function start instead (see padding_leads.h),
// with figures per file and in all.
#include <Zydis/Zydis.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "code_sections.h"
#include "hook/x64_decoder.h"
#include "padding_leads.h"

namespace {

// Both limits cap only what is printed, over the whole run and not per file; the counting goes on
// past them.
constexpr int kShownDisagreements = 20;
constexpr int kShownRefusals = 10;

// What both decoders are compared on.
struct Answer {
  unsigned length = 0;
  bool rip_relative = false;
  unsigned rip_disp_offset = 0;
  hook::BranchKind branch = hook::BranchKind::none;
  std::uint64_t target = 0;

  // Compares every field, so both builders below must leave a field at its default when it does
  // not apply. A field added here joins the comparison at once.
  bool operator==(const Answer&) const = default;
};

const char* branch_name(hook::BranchKind k) {
  switch (k) {
    case hook::BranchKind::none:
      return "none";
    case hook::BranchKind::jmp:
      return "jmp";
    case hook::BranchKind::jcc:
      return "jcc";
    case hook::BranchKind::call:
      return "call";
    case hook::BranchKind::loop:
      return "loop";
    case hook::BranchKind::xbegin:
      return "xbegin";
  }
  return "?";
}

// Each part is appended at `buf + n`. A lea rcx, [rip+d] gives "len=7 rip@3"; a near call to
// 0x1180 gives "len=5 call->0x1180".
std::string describe(const Answer& a) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "len=%u", a.length);
  if (a.rip_relative)
    n += std::snprintf(buf + n, sizeof buf - size_t(n), " rip@%u", a.rip_disp_offset);
  if (a.branch != hook::BranchKind::none)
    std::snprintf(buf + n, sizeof buf - size_t(n), " %s->0x%" PRIx64, branch_name(a.branch),
                  a.target);
  return buf;
}

std::string hex_bytes(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// The loop and jrcxz families are conditional branches too, so they are picked by mnemonic before
// the category test at the end could call them jcc.
hook::BranchKind zydis_branch_kind(const ZydisDecodedInstruction& insn) {
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_JMP:
      return hook::BranchKind::jmp;
    case ZYDIS_MNEMONIC_CALL:
      return hook::BranchKind::call;
    case ZYDIS_MNEMONIC_LOOP:
    case ZYDIS_MNEMONIC_LOOPE:
    case ZYDIS_MNEMONIC_LOOPNE:
    case ZYDIS_MNEMONIC_JRCXZ:
    case ZYDIS_MNEMONIC_JECXZ:
    case ZYDIS_MNEMONIC_JCXZ:
      return hook::BranchKind::loop;
    case ZYDIS_MNEMONIC_XBEGIN:
      return hook::BranchKind::xbegin;
    default:
      break;
  }
  return insn.meta.category == ZYDIS_CATEGORY_COND_BR ? hook::BranchKind::jcc
                                                      : hook::BranchKind::none;
}

// Reduces Zydis's operand list to the compared fields. Only a relative immediate makes a branch:
// E8 with displacement 0x100 at 0x1000 is a call to 0x1105, the end of the instruction plus the
// displacement. An indirect call through [rip+d] is RIP-relative with branch none.
Answer zydis_answer(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                    std::uint64_t address) {
  Answer a;
  a.length = insn.length;
  for (unsigned i = 0; i < insn.operand_count; ++i) {
    const ZydisDecodedOperand& op = ops[i];
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
        (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP)) {
      a.rip_relative = true;
      a.rip_disp_offset = insn.raw.disp.offset;
    }
    if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative) {
      a.branch = zydis_branch_kind(insn);
      ZyanU64 target = 0;
      if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &op, address, &target))) a.target = target;
    }
  }
  return a;
}

// Offset and target are zeroed where they do not apply, as zydis_answer leaves them, so a leftover
// value in `insn` cannot count as a disagreement.
Answer our_answer(const hook::Instruction& insn) {
  Answer a;
  a.length = insn.length;
  a.rip_relative = insn.rip_relative;
  a.rip_disp_offset = insn.rip_relative ? insn.rip_disp_offset : 0;
  a.branch = insn.branch;
  a.target = insn.branch != hook::BranchKind::none ? insn.target : 0;
  return a;
}

// One instance is summed over all files. Refused and disagreeing instructions are also in
// `checked`; `skipped` and `accepted_only` count single bytes, are disjoint, and are not in it.
struct Totals {
  std::uint64_t checked = 0;  // instructions Zydis decoded
  std::uint64_t disagreements = 0;
  std::uint64_t refused = 0;        // Zydis decodes, we reject
  std::uint64_t skipped = 0;        // bytes Zydis rejects (we reject them too)
  std::uint64_t accepted_only = 0;  // bytes Zydis rejects but we decode
};

// Linear sweep in which both decoders get the same bytes, length and address at every position.
// Zydis sets the pace: its length moves `pos` on unless it rejects the bytes or the two lengths
// differ, and then `pos` moves by one. Every path advances, so the loop ends.
void sweep(const std::string& file, const decode_check::CodeSection& section,
           const ZydisDecoder& zydis, Totals& t) {
  const std::uint8_t* base = section.bytes.data();
  const std::size_t size = section.bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t* p = base + pos;
    const std::size_t available = size - pos;
    const std::uint64_t address = section.address + pos;
    ZydisDecodedInstruction zi;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    const bool zydis_ok = ZYAN_SUCCESS(ZydisDecoderDecodeFull(&zydis, p, available, &zi, ops));
    hook::Instruction oi;
    const hook::DecodeStatus ours = hook::decode(p, available, address, oi);
    if (!zydis_ok) {
      // The conditional chooses which counter to increment. With no length from Zydis, one byte is
      // the only step that cannot jump over an instruction start.
      ++(ours == hook::DecodeStatus::ok ? t.accepted_only : t.skipped);
      ++pos;
      continue;
    }
    ++t.checked;
    const Answer theirs = zydis_answer(zi, ops, address);
    // Handled before our_answer, since `oi` is read only after a successful decode.
    if (ours != hook::DecodeStatus::ok) {
      if (t.refused < kShownRefusals)
        std::printf("refused %s %s+0x%zx (0x%" PRIx64 "): %s: ours %s; zydis %s\n", file.c_str(),
                    section.name.c_str(), pos, address, hex_bytes(p, zi.length).c_str(),
                    ours == hook::DecodeStatus::truncated ? "truncated"
                    : ours == hook::DecodeStatus::invalid ? "invalid"
                                                          : "unknown",
                    describe(theirs).c_str());
      ++t.refused;
      pos += zi.length;  // stay on Zydis's instruction boundaries
      continue;
    }
    const Answer mine = our_answer(oi);
    if (mine == theirs) {
      pos += zi.length;
      continue;
    }
    if (t.disagreements < kShownDisagreements) {
      // The longer of the two lengths, so the dump shows all the bytes either decoder took, capped
      // below at the end of the section.
      const std::size_t shown = std::max<std::size_t>(zi.length, oi.length);
      std::printf("disagreement %s %s+0x%zx (0x%" PRIx64 "): %s: ours %s; zydis %s\n", file.c_str(),
                  section.name.c_str(), pos, address,
                  hex_bytes(p, std::min(shown, available)).c_str(), describe(mine).c_str(),
                  describe(theirs).c_str());
    }
    ++t.disagreements;
    // Equal lengths mean only the operand or branch differs, so the next boundary is still agreed.
    // With 5 against 6 neither end is taken, and the sweep may report more disagreements before
    // both decoders fall into step.
    pos += mine.length == theirs.length ? zi.length : 1;  // resync one byte on
  }
}

// Opened at the end so that tellg gives the size. An empty file fails here like an unreadable one,
// and a failed tellg, which is -1, is caught by the same test.
bool read_file(const std::string& name, std::vector<std::uint8_t>& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) return false;
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size <= 0) return false;
  out.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

int usage() {
  std::fprintf(stderr,
               "usage: x64-decode-check [--min-instructions N] FILE...\n"
               "       x64-decode-check --padding-leads PE...\n");
  return 2;
}

// Checks each file into its own totals, prints them, then adds them to the sum printed last. An
// unreadable file is reported and passed over, but still makes the exit code 1.
int padding_leads(const std::vector<std::string>& files, const ZydisDecoder& zydis) {
  decode_check::PaddingTotals all;
  bool read_failed = false;
  for (const std::string& name : files) {
    std::vector<std::uint8_t> file;
    pe::Image image;
    std::string error;
    // The image is laid out only once the read succeeded, so `error` holds the message of the step
    // that failed.
    if (!pe::read_file(name.c_str(), file, error) || !pe::load_image(file, image, error)) {
      std::fprintf(stderr, "x64-decode-check: %s: %s\n", name.c_str(), error.c_str());
      read_failed = true;
      continue;
    }
    decode_check::PaddingTotals one;
    decode_check::check_padding_leads(name, image, zydis, one);
    decode_check::print_padding_totals(std::filesystem::path(name).filename().string(), one);
    all.functions += one.functions;
    all.int3_padded += one.int3_padded;
    all.disagreements += one.disagreements;
    for (const auto& [k, n] : one.verdicts) all.verdicts[k] += n;
    for (const auto& [k, n] : one.first_refusal) all.first_refusal[k] += n;
    for (const auto& [k, n] : one.starts) all.starts[k] += n;
  }
  decode_check::print_padding_totals("all", all);
  std::printf("checked the padding before %" PRIu64 " function starts in %zu files: %" PRIu64
              " disagreements\n",
              all.int3_padded, files.size(), all.disagreements);
  return all.disagreements == 0 && !read_failed ? 0 : 1;
}

}  // namespace

// Exit codes: 0 when the check passed, 1 for disagreements, unreadable files or too few
// instructions, 2 for bad usage or a failed decoder setup. Options may stand before, between or
// after the files, as all arguments are read before any work starts.
int main(int argc, char** argv) {
  std::uint64_t min_instructions = 0;
  std::vector<std::string> files;
  bool padding = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--padding-leads") == 0) {
      padding = true;
    } else if (std::strcmp(argv[i], "--min-instructions") == 0 && i + 1 < argc) {
      // `++i` consumes the number as well. When the option comes last, the test above fails and
      // the '-' branch prints the usage.
      min_instructions = std::strtoull(argv[++i], nullptr, 10);
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) return usage();

  ZydisDecoder zydis;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&zydis, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64))) {
    std::fprintf(stderr, "x64-decode-check: Zydis decoder init failed\n");
    return 2;
  }
  // The padding mode returns here, so --min-instructions has no effect on it.
  if (padding) return padding_leads(files, zydis);

  Totals t;
  bool read_failed = false;
  for (const std::string& name : files) {
    std::vector<std::uint8_t> file;
    std::vector<decode_check::CodeSection> sections;
    std::string error;
    // A failed read sets `error`, which keeps the section reader from running on the empty buffer.
    if (!read_file(name, file)) error = "cannot read";
    if (!error.empty() || !decode_check::read_code_sections(file, sections, error)) {
      std::fprintf(stderr, "x64-decode-check: %s: %s\n", name.c_str(),
                   error.empty() ? "cannot read" : error.c_str());
      read_failed = true;
      continue;
    }
    // `t` runs on across files, so the count for one file is the difference from this point.
    const std::uint64_t before = t.checked;
    for (const auto& s : sections) sweep(name, s, zydis, t);
    std::printf("%s: %zu code sections, %" PRIu64 " instructions\n", name.c_str(), sections.size(),
                t.checked - before);
  }

  std::printf("%" PRIu64 " bytes skipped (Zydis rejects them; %" PRIu64
              " of them we decode), resynchronised one byte on\n",
              t.skipped + t.accepted_only, t.accepted_only);
  std::printf("refused: instructions Zydis decodes that our decoder rejects\n");
  // A file with no code sections sweeps nothing and disagrees on nothing. The minimum keeps such a
  // run from passing; at its default of 0 it never fails one.
  const bool too_few = t.checked < min_instructions;
  if (too_few)
    std::printf("too few instructions: %" PRIu64 " checked, %" PRIu64 " required\n", t.checked,
                min_instructions);
  std::printf("checked %" PRIu64 " instructions in %zu files: %" PRIu64 " disagreements, %" PRIu64
              " refused\n",
              t.checked, files.size(), t.disagreements, t.refused);
  // Refused instructions and bytes only we decode are reported above but do not change the exit
  // code.
  return t.disagreements == 0 && !too_few && !read_failed ? 0 : 1;
}
