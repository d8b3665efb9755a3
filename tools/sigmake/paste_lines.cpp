#include "paste_lines.h"

namespace sigmake {
namespace {

constexpr std::size_t kColumns = 100;
constexpr std::string_view kIndent = "    ";

}  // namespace

std::string constant_name(std::string_view name) {
  std::string out = "k";
  bool upper = true;
  for (char c : name) {
    if (c == '_' || c == '-' || c == ' ') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out + "Signature";
}

std::string definition_lines(std::string_view name, std::string_view text) {
  const std::string head = "inline constexpr scan::Signature " + constant_name(name) + "{";
  const std::string whole = "\"" + std::string(text) + "\"};";
  if (head.size() + whole.size() <= kColumns) return head + whole + "\n";
  if (kIndent.size() + whole.size() <= kColumns)
    return head + "\n" + std::string(kIndent) + whole + "\n";
  // The literal split at spaces, each piece keeping its trailing space, every
  // line filled as far as the limit allows (the last one holds the "};").
  std::string out = head + "\n";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t room = kColumns - kIndent.size() - 2;  // the two quotes
    std::string_view rest = text.substr(pos);
    if (rest.size() + 2 <= room) {  // and the "};"
      out += std::string(kIndent) + "\"" + std::string(rest) + "\"};\n";
      return out;
    }
    // The longest piece ending in a space that fits.
    std::size_t cut = rest.substr(0, room).rfind(' ');
    if (cut == std::string_view::npos) cut = room - 1;
    out += std::string(kIndent) + "\"" + std::string(rest.substr(0, cut + 1)) + "\"\n";
    pos += cut + 1;
  }
  return out;
}

std::string length_assert_line(std::string_view name, std::size_t length) {
  return "static_assert(" + constant_name(name) + ".length() == " + std::to_string(length) + ");\n";
}

}  // namespace sigmake
