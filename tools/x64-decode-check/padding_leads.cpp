/*
 * Measures how a hook decoder and Zydis read the bytes just before each function that is preceded
 * by int3 padding. For each such function it records the verdict of the hook library's padding
 * check, then decodes from the start positions ahead of the padding with both decoders and tallies
 * the pairs of results. Counts accumulate in a caller-owned PaddingTotals, so several images can
 * be checked before the totals are printed once. Disagreements are printed as they are found.
 */
#include "padding_leads.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "hook/trampoline.h"
#include "hook/x64_decoder.h"

namespace decode_check {
namespace {

const char* status_name(hook::DecodeStatus s) {
  switch (s) {
    case hook::DecodeStatus::ok:
      return "ok";
    case hook::DecodeStatus::truncated:
      return "truncated";
    case hook::DecodeStatus::invalid:
      return "invalid";
    case hook::DecodeStatus::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, so a tally key can still be built.
  return "?";
}

const char* view_name(ZydisView v) {
  switch (v) {
    case ZydisView::invalid:
      return "zydis invalid";
    case ZydisView::ends_before:
      return "zydis ends before the padding";
    case ZydisView::reaches_padding:
      return "zydis reaches the padding";
  }
  return "?";
}

// Whether a function of `table` covers any of [begin, end).
bool covered(const std::vector<pe::Function>& table, std::uint32_t begin, std::uint32_t end) {
  // Needs `table` sorted by begin. The search finds the first function starting after `begin`; its
  // predecessor covers the range if it ends past `begin`, and otherwise this one does if it starts
  // before `end`. With a function at [0x100, 0x140), the range [0x13B, 0x140) is covered, but
  // [0x140, 0x145) is not.
  auto it = std::upper_bound(table.begin(), table.end(), begin,
                             [](std::uint32_t v, const pe::Function& f) { return v < f.begin; });
  if (it != table.begin() && std::prev(it)->end > begin) return true;
  return it != table.end() && it->begin < end;
}

// Builds the map key that is later printed as it stands, such as "truncated / zydis reaches the
// padding".
std::string key(hook::DecodeStatus ours, ZydisView theirs) {
  return std::string(status_name(ours)) + " / " + view_name(theirs);
}

}  // namespace

void check_padding_leads(const std::string& file, const pe::Image& image, const ZydisDecoder& zydis,
                         PaddingTotals& totals) {
  const std::vector<pe::Function> table = pe::functions(image);
  const std::uint8_t* bytes = image.bytes.data();
  for (const pe::Function& f : table) {
    ++totals.functions;
    const std::uint32_t entry = f.begin;
    // The size comparison must come first: the offsets are unsigned, so the subtraction would wrap
    // for an entry near the image start.
    if (entry < hook::kLeadWindow || !pe::executable_at(image, entry - hook::kLeadWindow) ||
        !pe::executable_at(image, entry - 1)) {
      continue;
    }
    const std::uint32_t padding = entry - static_cast<std::uint32_t>(hook::kPatchSize);
    if (!std::all_of(bytes + padding, bytes + entry, [](std::uint8_t b) { return b == 0xCC; }))
      continue;
    ++totals.int3_padded;
    const hook::Lead lead{bytes + entry - hook::kLeadWindow, hook::kLeadWindow,
                          covered(table, padding, entry)};
    ++totals.verdicts[hook::padding_verdict_text(hook::check_padding_before(lead).verdict)];

    bool refused = false;
    // Runs from the farthest start towards the padding, and stops while at least one byte is left
    // to decode.
    for (std::size_t back = hook::kLeadWindow; back > hook::kPatchSize; --back) {
      const std::uint32_t at = entry - static_cast<std::uint32_t>(back);
      if (bytes[at] == 0xCC) continue;
      hook::Instruction ours{};
      // Our decoder sees only the bytes before the padding, so an instruction crossing into it
      // should come back truncated; Zydis also gets the bytes beyond, clamped to the image end.
      const hook::DecodeStatus s = hook::decode(bytes + at, back - hook::kPatchSize, 0, ours);
      const std::size_t readable =
          std::min<std::size_t>(hook::kMaxInstructionLength, image.bytes.size() - at);
      ZydisDecodedInstruction zi;
      ZydisView theirs = ZydisView::invalid;
      if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis, nullptr, bytes + at, readable, &zi)))
        theirs = zi.length <= back - hook::kPatchSize ? ZydisView::ends_before
                                                      : ZydisView::reaches_padding;
      ++totals.starts[key(s, theirs)];
      // Where Zydis rejects bytes that we decode, the processor traps at them
      // or runs them to our length: neither reaches the padding.
      const bool wrong = (s == hook::DecodeStatus::invalid && theirs != ZydisView::invalid) ||
                         (s == hook::DecodeStatus::ok && theirs != ZydisView::invalid &&
                          zi.length != ours.length) ||
                         (s == hook::DecodeStatus::truncated && theirs == ZydisView::ends_before);
      // With 7 bytes before the padding, our truncated conflicts with a Zydis length of 4 but
      // agrees with 9.
      if (wrong) {
        ++totals.disagreements;
        std::printf("padding disagreement %s +0x%" PRIx32 " (entry +0x%" PRIx32 "): ours %s; %s\n",
                    file.c_str(), at, entry, status_name(s), view_name(theirs));
      }
      // Latches once per function, so only the farthest refusal is counted.
      if (!refused && s != hook::DecodeStatus::ok) {
        refused = true;
        ++totals.first_refusal[key(s, theirs)];
      }
    }
  }
}

void print_padding_totals(const std::string& label, const PaddingTotals& totals) {
  std::printf("%s: %" PRIu64 " function starts, %" PRIu64 " with 5 int3 bytes before them\n",
              label.c_str(), totals.functions, totals.int3_padded);
  // The maps iterate in key order, so lines are sorted by text, not by count.
  for (const auto& [verdict, count] : totals.verdicts)
    std::printf("%s: padding %" PRIu64 " x %s\n", label.c_str(), count, verdict.c_str());
  for (const auto& [what, count] : totals.first_refusal)
    std::printf("%s: first start that does not decode: %" PRIu64 " x %s\n", label.c_str(), count,
                what.c_str());
  for (const auto& [what, count] : totals.starts)
    std::printf("%s: start %" PRIu64 " x %s\n", label.c_str(), count, what.c_str());
}

}  // namespace decode_check
