#include "code_mask.h"

#include <algorithm>
#include <cstring>

namespace sigmake {
namespace {

void mark(std::uint16_t& mask, unsigned from, unsigned count) {
  for (unsigned i = from; i < from + count && i < 16; ++i)
    mask = static_cast<std::uint16_t>(mask | (1u << i));
}

constexpr unsigned kPageShift = 12;

}  // namespace

std::vector<std::uint32_t> fixup_pages(const std::vector<std::uint32_t>& fixups,
                                       std::uint64_t image_size) {
  const std::uint64_t count = (image_size >> kPageShift) + 1;
  std::vector<std::uint32_t> pages(static_cast<std::size_t>(count));
  std::size_t k = 0;
  for (std::uint64_t page = 0; page < count; ++page) {
    while (k < fixups.size() && fixups[k] >> kPageShift < page) ++k;
    pages[static_cast<std::size_t>(page)] = static_cast<std::uint32_t>(k);
  }
  return pages;
}

std::vector<std::uint32_t>::const_iterator first_fixup_from(const MaskContext& context,
                                                            std::uint64_t offset) {
  const std::vector<std::uint32_t>& f = *context.fixups;
  const std::uint64_t page = offset >> kPageShift;
  if (context.pages == nullptr || page >= context.pages->size())
    return std::lower_bound(f.begin(), f.end(), offset);
  // The fixups of the page, then those of the pages after it (past `offset` all).
  const auto from = f.begin() + (*context.pages)[static_cast<std::size_t>(page)];
  const auto to = page + 1 < context.pages->size()
                      ? f.begin() + (*context.pages)[static_cast<std::size_t>(page + 1)]
                      : f.end();
  return std::lower_bound(from, to, offset);
}

bool fixed_up(const MaskContext& context, std::uint64_t offset) {
  if (context.fixups == nullptr) return false;
  // A fixup covering `offset` starts at most 7 bytes before it.
  const auto it = first_fixup_from(context, offset >= 7 ? offset - 7 : 0);
  return it != context.fixups->end() && *it <= offset;
}

bool decode_masked(const MaskContext& context, std::uint64_t at, std::uint64_t function_begin,
                   std::uint64_t function_end, MaskedInstruction& out) {
  out = MaskedInstruction{};
  const pe::Image& image = *context.image;
  if (at >= image.bytes.size()) return false;
  const std::uint64_t available =
      std::min<std::uint64_t>(image.bytes.size() - at, hook::kMaxInstructionLength);
  hook::Instruction& insn = out.insn;
  // Decoded at its image offset, so targets come out as image offsets.
  if (hook::decode(image.bytes.data() + at, static_cast<std::size_t>(available), at, insn) !=
      hook::DecodeStatus::ok) {
    return false;
  }
  if (insn.branch != hook::BranchKind::none) {
    out.branch_rva = insn.target;
    if (function_end != 0) {
      out.leaves = insn.target < function_begin || insn.target >= function_end;
    } else {
      out.leaves = insn.branch_disp_size > 1;
    }
    // A call's return lands inside, but its target is another function.
    if (insn.branch == hook::BranchKind::call) out.leaves = true;
  }
  if (insn.rip_relative) {
    std::int32_t disp = 0;
    std::memcpy(&disp, image.bytes.data() + at + insn.rip_disp_offset, 4);
    out.data_rva = at + insn.length + static_cast<std::uint64_t>(std::int64_t{disp});
  }
  if (context.policy == WildcardPolicy::raw) return true;

  if (insn.branch != hook::BranchKind::none &&
      (out.leaves || context.policy == WildcardPolicy::branches)) {
    mark(out.wildcards, insn.branch_disp_offset, insn.branch_disp_size);
  }
  if (insn.rip_relative) mark(out.wildcards, insn.rip_disp_offset, 4);
  // Absolute addresses of the image: where the loader would fix one up...
  if (context.fixups != nullptr) {
    const auto& f = *context.fixups;
    // A fixup covering any byte of [at, at + length) starts at most 7 bytes before it.
    auto it = first_fixup_from(context, at >= 7 ? at - 7 : 0);
    for (; it != f.end() && *it < at + insn.length; ++it) {
      const std::uint64_t from = std::max<std::uint64_t>(*it, at);
      const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{*it} + 8, at + insn.length);
      mark(out.wildcards, static_cast<unsigned>(from - at), static_cast<unsigned>(to - from));
    }
  }
  // ...or, in an image without fixups, a 64-bit immediate pointing into it
  // (mov r64, imm64: REX.W B8+r, the immediate its last 8 bytes).
  if (insn.map == hook::OpcodeMap::legacy && insn.opcode >= 0xB8 && insn.opcode <= 0xBF &&
      insn.length >= 10) {
    std::uint64_t value = 0;
    std::memcpy(&value, image.bytes.data() + at + insn.length - 8, 8);
    if (value >= image.image_base && value - image.image_base < image.bytes.size())
      mark(out.wildcards, insn.length - 8u, 8);
  }
  return true;
}

}  // namespace sigmake
