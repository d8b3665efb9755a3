// `sigmake port`: where each signature's code (or key text) went in a new
// build, with its evidence, and its new signature. Code is placed only by the
// one-to-one matching of both builds' functions (function_match.h); each
// place in NEW answers for one target. Never a guess: two equally good places
// are "ambiguous", no certain one "not found". OS-free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "function_index.h"
#include "function_match.h"
#include "maker.h"

namespace sigmake {

enum class Verdict : std::uint8_t { unchanged, moved, ambiguous, not_found, cannot_make };

/// The verdict's word in the `--tsv` form ("unchanged", "not-found", ...).
std::string_view verdict_text(Verdict v);

/// A place to port: a named signature text, or (for `--exports`) a place of
/// the old image whose signature is made there.
struct PortTarget {
  std::string name;
  std::string text;              ///< the signature text; empty: make it at `old_offset`
  std::uint64_t old_offset = 0;  ///< used when `text` is empty
  /// Other names OLD gives the same place (identical code folded into one
  /// function): in NEW they may lie apart, so no place of it is certain.
  std::size_t other_names = 0;
};

/// One signature's outcome.
struct Ported {
  std::string name;
  std::string old_text;                    ///< as given, or as made in OLD
  std::vector<std::uint64_t> old_offsets;  ///< its match in OLD (several when refused)
  Verdict verdict = Verdict::not_found;
  std::vector<std::uint64_t> new_offsets;  ///< the place in NEW (several when ambiguous)
  std::string signature;                   ///< its signature in NEW, when it has a place
  std::string evidence;                    ///< why, in one line
  bool made_in_old = false;                ///< a signature could be made at the old place
};

/// Both builds, read once for every target.
class Porter {
 public:
  Porter(const ImageModel& old_model, const ImageModel& new_model,
         std::size_t max_bytes = kDefaultMaxBytes);

  std::vector<Ported> port(const std::vector<PortTarget>& targets) const;

 private:
  const ImageModel& old_;
  const ImageModel& new_;
  std::size_t max_bytes_;
  FunctionIndex old_index_;
  FunctionIndex new_index_;
  /// Every function of both builds at the same place with the same code (the
  /// same build, or a rebased copy): nothing of OLD was split apart in NEW.
  bool identical_ = false;
};

/// True when every outcome has one certain place in NEW (unchanged or moved).
bool all_certain(const std::vector<Ported>& ported);

}  // namespace sigmake
