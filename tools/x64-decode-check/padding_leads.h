// The start positions that the padding check decodes before each function of
// a PE32+ image's exception table, compared with Zydis: where our decoder
// says an instruction the processor rejects, Zydis must reject it too, and
// what each refusal of the padding stands on.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <map>
#include <string>

#include "tools/pe/pe_image.h"

namespace decode_check {

/// What Zydis says of the bytes at a start before the padding, with the
/// padding and the entry after them.
enum class ZydisView : std::uint8_t {
  invalid,         ///< not an instruction
  ends_before,     ///< an instruction that ends before the padding
  reaches_padding  ///< an instruction that runs into the padding or past it
};

/// Figures over the function starts of one or more images.
struct PaddingTotals {
  std::uint64_t functions = 0;
  std::uint64_t int3_padded = 0;  ///< 5 int3 bytes before the entry, 19 bytes mapped executable
  /// Verdicts of hook::check_padding_before over the int3-padded starts.
  std::map<std::string, std::uint64_t> verdicts;
  /// Where the check as it stood before `invalid` counted as a trap refused
  /// (the first start, farthest from the padding, that does not decode ok),
  /// by our status there and Zydis's view: "truncated / reaches_padding".
  std::map<std::string, std::uint64_t> first_refusal;
  /// Every start the check decodes, by our status and Zydis's view.
  std::map<std::string, std::uint64_t> starts;
  /// Starts our decoder calls invalid that Zydis decodes, or whose length
  /// differs from Zydis's: each one a fault of the decoder.
  std::uint64_t disagreements = 0;
};

/// Adds the function starts of `image` to `totals`; prints each disagreement
/// (`file` names it).
void check_padding_leads(const std::string& file, const pe::Image& image, const ZydisDecoder& zydis,
                         PaddingTotals& totals);

/// Prints `totals`, each line starting with `label`.
void print_padding_totals(const std::string& label, const PaddingTotals& totals);

}  // namespace decode_check
