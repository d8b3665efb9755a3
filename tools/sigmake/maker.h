// `sigmake make`: the shortest signature that begins at a place of the
// image, ends on an instruction boundary and matches exactly once where
// start-up searches (the readable runs, with the plugin's grammar and
// search). Code is masked as code_mask says; a key text (a place in a
// section that is not executable) is its characters. OS-free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_model.h"
#include "scan/byte_pattern.h"

namespace sigmake {

/// Longest signature made unless told otherwise (`--max`).
inline constexpr std::size_t kDefaultMaxBytes = 64;

/// A signature made, or why none could be.
struct Made {
  std::uint64_t target = 0;
  bool made = false;
  bool data = false;          ///< a key text: the signature is its characters
  scan::BytePattern pattern;  ///< when made
  std::string text;           ///< the pattern's text, when made
  std::size_t instructions = 0;
  std::string why_not;  ///< when not made: one line ("the function is 9 bytes long; ...")
};

/// Makes the signature for `target` (an image offset inside the image).
Made make_signature(const ImageModel& model, std::uint64_t target,
                    std::size_t max_bytes = kDefaultMaxBytes);

/// The same for many targets at once (one pass over the image for all of them).
std::vector<Made> make_signatures(const ImageModel& model,
                                  const std::vector<std::uint64_t>& targets,
                                  std::size_t max_bytes = kDefaultMaxBytes);

/// Counts wildcards of a pattern.
std::size_t wildcard_count(const scan::BytePattern& pattern);

}  // namespace sigmake
