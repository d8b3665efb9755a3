// Which bytes of an instruction move between two builds of the same code:
// the bytes a signature leaves as wildcards. OS-free.
#pragma once

#include <cstdint>

#include "hook/x64_decoder.h"
#include "tools/pe/pe_image.h"

namespace sigmake {

/// What becomes a wildcard.
enum class WildcardPolicy : std::uint8_t {
  raw,        ///< nothing: every byte as it stands
  addresses,  ///< what moves when code or data moves: relative calls and branches that
              ///< leave the function, RIP-relative displacements, absolute addresses of
              ///< the image (base relocations, or a 64-bit immediate inside the image)
  branches,   ///< `addresses`, and every relative branch displacement, internal ones too
};

/// The policy sigmake uses (chosen by measurement on two successive builds).
inline constexpr WildcardPolicy kDefaultPolicy = WildcardPolicy::addresses;

/// One decoded instruction and its moving bytes.
struct MaskedInstruction {
  hook::Instruction insn;
  std::uint16_t wildcards = 0;   ///< bit i set: byte i moves
  std::uint64_t branch_rva = 0;  ///< target of a relative branch or call, as an image offset
  std::uint64_t data_rva = 0;    ///< target of a RIP-relative operand, as an image offset
  bool leaves = false;  ///< a relative branch or call whose target lies outside the function
};

/// What an image needs for masking: its layout and its address fixups.
struct MaskContext {
  const pe::Image* image = nullptr;
  const std::vector<std::uint32_t>* fixups = nullptr;  ///< ascending, as pe::address_fixups
  /// fixup_pages(*fixups, ...) of the image, or null (every look-up searches them all).
  const std::vector<std::uint32_t>* pages = nullptr;
  WildcardPolicy policy = kDefaultPolicy;
};

/// For each 4 KiB page of an image of `image_size` bytes, the index in
/// `fixups` (ascending) of the first fixup at or past the page's start.
std::vector<std::uint32_t> fixup_pages(const std::vector<std::uint32_t>& fixups,
                                       std::uint64_t image_size);

/// The first of the context's fixups at or past `offset` (its fixups non-null).
std::vector<std::uint32_t>::const_iterator first_fixup_from(const MaskContext& context,
                                                            std::uint64_t offset);

/// Whether the loader fixes up the byte at `offset` (an address of 8 bytes covers it).
bool fixed_up(const MaskContext& context, std::uint64_t offset);

/// Decodes the instruction at image offset `at` and marks its moving bytes.
/// The function lies in [function_begin, function_end); function_end 0 when
/// its extent is not known (then every rel32 branch and call counts as
/// leaving it, rel8 branches as staying). False when it does not decode.
bool decode_masked(const MaskContext& context, std::uint64_t at, std::uint64_t function_begin,
                   std::uint64_t function_end, MaskedInstruction& out);

}  // namespace sigmake
