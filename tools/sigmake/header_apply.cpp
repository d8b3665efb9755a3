#include "header_apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "paste_lines.h"
#include "scan/byte_pattern.h"

namespace sigmake {
namespace {

// A stretch of the header: [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The search resumes one character after each hit, so overlapping occurrences count too. It knows
// nothing of C++: a mention in a comment counts like one in code, which makes the callers refuse
// the header rather than pick a place.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

bool at_line_start(std::string_view text, std::size_t at) {
  return at == 0 || text[at - 1] == '\n';
}

// Two texts that parse to the same bytes and wildcards ("48 8b" and "48 8B").
bool same_pattern(std::string_view a, std::string_view b) {
  const std::optional<scan::BytePattern> pa = scan::parse_pattern(a);
  const std::optional<scan::BytePattern> pb = scan::parse_pattern(b);
  if (!pa || !pb || pa->size() != pb->size()) return false;
  for (std::size_t i = 0; i < pa->size(); ++i) {
    const scan::PatternElement &x = (*pa)[i], &y = (*pb)[i];
    if (x.wildcard != y.wildcard || (!x.wildcard && x.value != y.value)) return false;
  }
  return true;
}

std::size_t length_of(std::string_view text) {
  return scan::parse_pattern(text).value_or(scan::BytePattern{}).size();
}

// The definition of `constant` as paste_lines writes it, from the start of its
// line to the newline after its "};", and the text of its literal, the pieces
// joined. False with `error` when it is missing, written twice or in another
// form.
bool find_definition(std::string_view header, const std::string& constant, Span& span,
                     std::string& text, std::string& error) {
  const std::string head = "inline constexpr scan::Signature " + constant + "{";
  // The count looks for the name and its brace alone, the search below for the whole head. One hit
  // without the head is therefore reported as another form, not as a missing definition.
  const std::size_t n = count_of(header, constant + "{");
  const std::size_t at = header.find(head);
  if (n != 1 || at == std::string_view::npos || !at_line_start(header, at)) {
    error = n == 0   ? "has no definition of " + constant
            : n == 1 ? "defines " + constant + " in another form than '" + head + "\"...\"};'"
                     : "defines " + constant + " " + std::to_string(n) + " times";
    return false;
  }
  // Only spaces and newlines are skipped. A tab, a carriage return or a comment between the pieces
  // ends the walk, and the header is refused.
  const auto skip_blanks = [&](std::size_t p) {
    while (p < header.size() && (header[p] == ' ' || header[p] == '\n')) ++p;
    return p;
  };
  std::size_t p = skip_blanks(at + head.size());
  text.clear();
  bool pieces = false;
  while (p < header.size() && header[p] == '"') {
    // Only a quote closes a piece. Stopping at a backslash or a newline as well refuses a literal
    // with an escape instead of misreading it.
    const std::size_t close = header.find_first_of("\"\\\n", p + 1);
    if (close == std::string_view::npos || header[close] != '"') break;
    // Nothing is put between the pieces, as in C++ itself: "44 24 " and "38 B9" give "44 24 38 B9"
    // because the first one carries the space.
    text += header.substr(p + 1, close - p - 1);
    pieces = true;
    p = skip_blanks(close + 1);
  }
  if (!pieces || header.substr(p, 3) != "};\n") {
    error = "defines " + constant + " in another form than '" + head + "\"...\"};' (one string" +
            " literal, or its pieces, and \"};\" ending the line)";
    return false;
  }
  // The 3 takes in "};" and the newline, so the text that replaces the span has to end its own
  // line.
  span = {at, p + 3};
  return true;
}

// The line `static_assert(kXSignature.length() == N);` of `constant`, when the
// header checks its length (key texts are checked by what they spell). False
// with `error` when its length is checked anywhere else or more than once.
bool find_length_check(std::string_view header, const std::string& constant,
                       std::optional<Span>& span, std::string& error) {
  const std::string use = constant + ".length()";
  const std::size_t n = count_of(header, use);
  span.reset();
  if (n == 0) return true;
  const std::string head = "static_assert(" + use + " == ";
  const std::size_t at = header.find(head);
  std::size_t p = at == std::string_view::npos ? 0 : at + head.size();
  const std::size_t digits = p;
  while (at != std::string_view::npos && p < header.size() && header[p] >= '0' && header[p] <= '9')
    ++p;
  // `p == digits` means that no digit followed the head. In `length() == 6 && true);` the digits
  // end after 6 and the next three characters are " &&", so that form is refused.
  if (n != 1 || at == std::string_view::npos || !at_line_start(header, at) || p == digits ||
      header.substr(p, 3) != ");\n") {
    error = "checks the length of " + constant + " in another form than '" + head + "N);'" +
            (n > 1 ? " or more than once" : "");
    return false;
  }
  span = Span{at, p + 3};
  return true;
}

// The whole file at `path`; false when it cannot be read.
bool read_whole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream read;
  if (!(in && read << in.rdbuf()) || in.bad()) return false;
  text = read.str();
  return true;
}

}  // namespace

bool header_edits(const std::vector<Ported>& ported, std::vector<HeaderEdit>& edits,
                  std::string& error) {
  edits.clear();
  for (const Ported& p : ported) {
    if (p.verdict == Verdict::unchanged || p.verdict == Verdict::moved) continue;
    error = p.name + " has no certain place in NEW (" + std::string(verdict_text(p.verdict)) + ")";
    return false;
  }
  for (const Ported& p : ported) {
    if (p.verdict == Verdict::moved && p.signature.empty()) {
      error = p.name + " moved, but no new signature was made for it";
      edits.clear();
      return false;
    }
    // An unchanged outcome keeps its old text whatever `signature` holds. It still becomes an
    // edit, so apply_to_header checks its definition too.
    edits.push_back({p.name, p.old_text, p.verdict == Verdict::moved ? p.signature : p.old_text});
  }
  return true;
}

bool apply_to_header(std::string_view header, const std::vector<HeaderEdit>& edits,
                     std::string& out, std::string& error) {
  // Every place is found in the header as it is before anything is written;
  // the rewrite then goes from the end, so the spans found stay valid.
  struct Rewrite {
    Span span;
    std::string lines;
  };
  std::vector<Rewrite> rewrites;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const HeaderEdit& e = edits[i];
    const std::string constant = constant_name(e.name);
    // Compared by constant because two names can give the same one: "continue_game" and
    // "continue-game" both give kContinueGameSignature. Two rewrites of one span would cut into
    // each other.
    for (std::size_t j = 0; j < i; ++j) {
      if (constant_name(edits[j].name) != constant) continue;
      error =
          "two signatures are written as " + constant + " (" + edits[j].name + ", " + e.name + ")";
      return false;
    }
    Span definition;
    std::string text;
    std::optional<Span> length;
    std::string why;
    if (!find_definition(header, constant, definition, text, why) ||
        !find_length_check(header, constant, length, why)) {
      error = "the header " + why;
      return false;
    }
    if (!same_pattern(text, e.old_text)) {
      error = "the header's " + constant + " is \"" + text + "\", not \"" + e.old_text +
              "\", the text ported (was sigmake built from another header?)";
      return false;
    }
    if (!scan::parse_pattern(e.new_text) || length_of(e.new_text) == 0) {
      error = "the new text of " + constant + " is not a signature: \"" + e.new_text + "\"";
      return false;
    }
    // This comes after the checks, so an edit that changes nothing still proves that its
    // definition is there. A new text that is only spelled differently leaves the lines alone.
    if (same_pattern(e.new_text, e.old_text)) continue;
    rewrites.push_back({definition, definition_lines(e.name, e.new_text)});
    if (length) rewrites.push_back({*length, length_assert_line(e.name, length_of(e.new_text))});
  }
  // The spans never overlap: each is a whole line range that names its own
  // constant, and no constant is edited twice.
  std::sort(rewrites.begin(), rewrites.end(),
            [](const Rewrite& a, const Rewrite& b) { return a.span.begin > b.span.begin; });
  std::string result(header);
  for (const Rewrite& r : rewrites)
    result.replace(r.span.begin, r.span.end - r.span.begin, r.lines);
  out = std::move(result);
  return true;
}

std::string changed_names(const std::vector<HeaderEdit>& edits) {
  std::string names;
  for (const HeaderEdit& e : edits) {
    if (same_pattern(e.new_text, e.old_text)) continue;
    names += (names.empty() ? "" : ", ") + constant_name(e.name);
  }
  return names;
}

bool read_header(const std::string& path, const std::vector<PortTarget>& targets,
                 std::string& header, std::string& error) {
  std::string text;
  if (!read_whole(path, text)) {
    error = path + ": cannot read it";
    return false;
  }
  std::vector<HeaderEdit> edits;
  for (const PortTarget& t : targets) {
    if (t.text.empty()) {
      error = path + ": " + t.name + " is a place, not a signature of the header";
      return false;
    }
    edits.push_back({t.name, t.text, t.text});
  }
  std::string same;
  if (!apply_to_header(text, edits, same, error)) {
    error = path + ": " + error;
    return false;
  }
  header = std::move(text);
  return true;
}

bool write_header(const std::string& path, const std::string& header,
                  const std::vector<Ported>& ported, std::string& summary, std::string& error) {
  std::vector<HeaderEdit> edits;
  std::string written;
  if (!header_edits(ported, edits, error) || !apply_to_header(header, edits, written, error)) {
    error = path + ": " + error + "; nothing written";
    return false;
  }
  const std::string names = changed_names(edits);
  if (names.empty()) {
    summary = path + ": nothing to change";
    return true;
  }
  // Written beside the file the path names (through a symlink, to its
  // target), under a name of this run's own, with the header's mode, and
  // renamed over it only while it still holds what was read: a failed write
  // leaves the header as it was, and an edit made meanwhile is not lost.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = path + ": cannot write it (" + std::strerror(errno) + "); nothing written";
    return false;
  }
  const std::string target = resolved;
  std::free(resolved);
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) {
    error = path + ": cannot write it (" + std::strerror(errno) + "); nothing written";
    return false;
  }
  std::string temporary = target + ".sigmake-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error =
        path + ": cannot write a file beside it (" + std::strerror(errno) + "); nothing written";
    return false;
  }
  std::size_t done = 0;
  while (done < written.size()) {
    const ssize_t n = ::write(fd, written.data() + done, written.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool stored =
      done == written.size() && ::fchmod(fd, status.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !stored) {
    std::remove(temporary.c_str());
    error = path + ": cannot write " + temporary + "; nothing written";
    return false;
  }
  std::string now;
  if (!read_whole(target, now) || now != header) {
    std::remove(temporary.c_str());
    error = path + ": it changed after sigmake read it; nothing written (run the port again)";
    return false;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    error = path + ": cannot replace it with " + temporary + "; nothing written";
    return false;
  }
  summary = path + ": rewrote " + names;
  return true;
}

}  // namespace sigmake
