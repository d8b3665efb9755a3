// The lines of sdk/signatures.h that a ported signature changes, written as
// that file writes them (clang-formatted, 100 columns), so that pasting them
// gives a file that compiles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sigmake {

/// The constant sdk/signatures.h names a signature by: "continue_game" ->
/// "kContinueGameSignature".
std::string constant_name(std::string_view name);

/// `inline constexpr scan::Signature kXSignature{"..."};`, broken as
/// clang-format breaks it; ends with a newline.
std::string definition_lines(std::string_view name, std::string_view text);

/// `static_assert(kXSignature.length() == N);` and a newline.
std::string length_assert_line(std::string_view name, std::size_t length);

}  // namespace sigmake
