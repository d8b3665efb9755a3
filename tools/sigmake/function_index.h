// The functions of one image, each decoded with its moving bytes masked: a
// hash of what stays, the calls it makes and the data it references. The
// exception table lists every function with unwind data; leaf functions have
// none, so those that a call, a jump or a relocated pointer reaches are added.
// Two builds' indexes together say which function of one is which of the
// other (function_match.h). OS-free.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "image_model.h"

namespace sigmake {

/// One function, masked.
struct FunctionShape {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool decoded = false;  ///< every instruction of it decodes
  bool leaf = false;     ///< not in the exception table: found by what reaches it
  /// ... or, nothing reaching it, in a gap between functions past the filler:
  /// a start only its decoding suggests (no call, jump, pointer or export).
  bool in_gap = false;
  std::uint64_t hash = 0;  ///< of its bytes with the moving ones masked (past what does not
                           ///< decode: its bytes but the loader's fixups)
  /// Of the same with every displacement and immediate masked too: functions
  /// of one family differ only in a field's offset, a vtable slot, a constant.
  std::uint64_t family = 0;
  std::uint32_t instructions = 0;
  /// Instructions of its fragments (chained entries of the exception table):
  /// their calls and data references are listed after its own.
  std::uint32_t fragment_instructions = 0;
  /// Relative calls and branches leaving it: instruction index and target.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> calls;
  std::vector<std::uint64_t> data_refs;  ///< RIP-relative operands' targets
};

class FunctionIndex {
 public:
  explicit FunctionIndex(const ImageModel& model);

  const ImageModel& model() const { return *model_; }
  const std::vector<FunctionShape>& shapes() const { return shapes_; }
  /// Index of the function that begins at `offset`, or -1.
  long at(std::uint64_t offset) const;
  /// Index of the function that holds `offset`, or -1.
  long holding(std::uint64_t offset) const;
  /// Functions of this hash (to be compared byte for byte).
  const std::vector<std::uint32_t>& with_hash(std::uint64_t hash) const;
  /// Functions of this family (see FunctionShape::family).
  const std::vector<std::uint32_t>& with_family(std::uint64_t family) const;
  /// Call sites of `target`: (function index, instruction index).
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& callers(std::uint64_t target) const;
  /// Functions referencing the text `text` (see text_at), each once.
  const std::vector<std::uint32_t>& referencing(const std::string& text) const;
  /// Whether an absolute address of `offset` stands in the image (a pointer
  /// the loader relocates: a table of functions, a callback).
  bool address_taken(std::uint64_t offset) const;
  /// Functions calling `target`, each once.
  std::vector<std::uint32_t> calling(std::uint64_t target) const;

 private:
  const ImageModel* model_;
  std::vector<FunctionShape> shapes_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_hash_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_family_;
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> callers_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_text_;
  std::vector<std::uint64_t> pointed_;  ///< targets of relocated pointers, ascending
};

/// Whether function `i` of `a` and function `j` of `b` are the same code with
/// moving bytes masked (same length, same masks, same fixed bytes; what does
/// not decode, byte for byte but the loader's fixups).
bool same_code(const FunctionIndex& a, std::uint32_t i, const FunctionIndex& b, std::uint32_t j);

/// Whether `count` bytes at `p` in `a` and at `q` in `b` are equal but where
/// the loader fixes up an address (at the same places in both).
bool same_bytes(const FunctionIndex& a, std::uint64_t p, const FunctionIndex& b, std::uint64_t q,
                std::uint64_t count);

/// The target of the relative branch or call at instruction `index` of function `i`, or false.
bool call_target(const FunctionIndex& index, std::uint32_t i, std::uint32_t instruction,
                 std::uint64_t& target);

/// A printable text of at least four characters (NUL-terminated) at `offset`
/// in data, or empty: what a reference to a string names. A slot of the import
/// address table names the function imported by name there, as "import NAME"
/// (the slot holds the same import in every build, wherever the linker put
/// it, which is what tells apart thunks of equal code that jump through it).
std::string text_at(const pe::Image& image, std::uint64_t offset);

}  // namespace sigmake
