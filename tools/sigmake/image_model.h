// One image as sigmake reads it: its layout, the runs start-up searches, its
// address fixups and its functions, and the search of those runs for
// signatures (one or many at once). OS-free.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "code_mask.h"
#include "scan/byte_pattern.h"
#include "tools/pe/pe_image.h"

namespace sigmake {

/// A signature's text as sdk/signatures.h writes it: upper-case hex bytes
/// and "??" for a wildcard, one space between.
std::string format_pattern(const scan::BytePattern& pattern);

class ImageModel {
 public:
  explicit ImageModel(const pe::Image& image, WildcardPolicy policy = kDefaultPolicy);

  const pe::Image& image() const { return *image_; }
  const std::vector<pe::Range>& runs() const { return runs_; }
  const std::vector<pe::Function>& functions() const { return functions_; }
  const MaskContext& mask_context() const { return mask_; }

  /// End of the readable run holding `offset`, or 0 when start-up never reads it.
  std::uint64_t run_end(std::uint64_t offset) const;

  /// The function of the exception table that holds `offset`, or null.
  const pe::Function* function_holding(std::uint64_t offset) const;
  /// Whether `offset` lies in a fragment of a function (a chained entry of
  /// the exception table): code of another function, never a start.
  bool in_fragment(std::uint64_t offset) const;
  /// What the fragments cover, disjoint and ascending.
  const std::vector<pe::Range>& fragments() const { return fragments_; }
  /// Each fragment with the function it belongs to, ascending.
  const std::vector<pe::Fragment>& fragment_list() const { return fragment_list_; }

  /// Whether `pattern` matches at `at`, inside one readable run.
  bool matches_at(const scan::BytePattern& pattern, std::uint64_t at) const;

  /// The matches of `pattern` in the readable runs, ascending, at most `limit`.
  std::vector<std::uint64_t> find_all(
      const scan::BytePattern& pattern,
      std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

  /// The same for many patterns in one pass over the image (keyed on each
  /// pattern's first four elements); one list per pattern, in their order.
  std::vector<std::vector<std::uint64_t>> find_all_many(
      const std::vector<scan::BytePattern>& patterns,
      std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

 private:
  const pe::Image* image_;
  std::vector<pe::Range> runs_;
  std::vector<std::uint32_t> fixups_;
  std::vector<std::uint32_t> fixup_pages_;
  std::vector<pe::Function> functions_;
  std::vector<pe::Fragment> fragment_list_;
  std::vector<pe::Range> fragments_;
  MaskContext mask_;
};

}  // namespace sigmake
