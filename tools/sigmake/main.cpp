// sigmake: makes signatures for places of a game executable, and ports the
// plugin's signatures from one build of the game to the next. Reads the
// files only (never runs them). See usage() for the commands and exit codes.
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "header_apply.h"
#include "image_model.h"
#include "maker.h"
#include "paste_lines.h"
#include "porter.h"
#include "sdk/signatures.h"
#include "startup_check.h"
#include "tools/pe/pe_image.h"

namespace {

// Scripts branch on these: kNone means the input was good but some target got no signature or no
// certain place, while kBadInput covers the command line, unusable files and a bad TARGET.
constexpr int kOk = 0, kNone = 1, kBadInput = 2;

const char kUsage[] =
    "usage: sigmake make FILE TARGET [--max N]\n"
    "       sigmake make FILE --exports [--tsv] [--max N]\n"
    "       sigmake port OLD NEW [--signature NAME=TEXT]... [--tsv] [--max N] [--apply FILE]\n"
    "       sigmake port OLD NEW --exports [--max N]\n"
    "       sigmake --help\n";

const char kHelp[] =
    "\n"
    "make: the shortest signature that begins at TARGET, ends on an instruction\n"
    "  boundary and matches exactly once where the plugin's start-up searches\n"
    "  (the image's readable sections). TARGET is an offset from the image base\n"
    "  in hex, as the plugin logs it (200c620), or an exported name. Bytes that\n"
    "  move between builds are wildcards: relative calls and branches leaving\n"
    "  the function, RIP-relative displacements, absolute addresses of the image.\n"
    "  A place in data (a key text) gets its characters as its signature.\n"
    "port: for each of the plugin's six signatures (sdk/signatures.h), or each\n"
    "  text given with --signature, its match in OLD and its place in NEW with\n"
    "  the evidence; then the changed lines for sdk/signatures.h and sigcheck's\n"
    "  verdict on NEW with them. Code is placed by matching both builds'\n"
    "  functions one to one first. Verdicts: unchanged (its function matched, the\n"
    "  text still matches once there), moved (its function matched, a new\n"
    "  signature made there), ambiguous (several equally good places),\n"
    "  not-found (no certain place), cannot-make (found, but no unique signature\n"
    "  fits within --max).\n"
    "\n"
    "options:\n"
    "  --max N               longest signature made, in bytes (default 64)\n"
    "  --signature NAME=TEXT port this text instead of the plugin's (repeatable)\n"
    "  --tsv                 one line per target: NAME, OLD_OFFSET, VERDICT,\n"
    "                        NEW_OFFSET, SIGNATURE, EVIDENCE, tab-separated\n"
    "                        (make: NAME, OFFSET, made or cannot-make, empty,\n"
    "                        SIGNATURE)\n"
    "  --apply FILE          port: write the new signatures into FILE\n"
    "                        (sdk/signatures.h) in its own form, or refuse (exit\n"
    "                        2) and write nothing when one has no certain place\n"
    "                        or FILE is not in that form\n"
    "  --exports             every exported code function is a target, named by\n"
    "                        its export. make: signs each of FILE's, one line\n"
    "                        each (name, offset, signature; with --tsv in that\n"
    "                        form). port: ports each of OLD's, always in the\n"
    "                        --tsv form, finding its place in NEW from the code\n"
    "                        alone: it uses nothing of NEW's export table\n"
    "\n"
    "exit codes: 0 every target has a signature (port: a certain place in NEW);\n"
    "  1 one has none (the output says why); 2 bad command line, or a file that\n"
    "  is unreadable or not a 64-bit Windows executable, or a bad TARGET.\n";

std::string hex(std::uint64_t v) {
  return pe::offset_text(v);
}

// An empty list gives an empty string, so in the TSV output its column stays in place but empty;
// several equally good places come out comma-separated in one column.
std::string join(const std::vector<std::uint64_t>& offsets) {
  std::string r;
  for (std::uint64_t o : offsets) r += (r.empty() ? "" : ",") + hex(o);
  return r;
}

// Returns the exit code so a caller can print and leave in one statement. The message goes to
// stderr, which keeps stdout clean for table output.
int bad(const std::string& line) {
  std::fprintf(stderr, "sigmake: %s\n", line.c_str());
  return kBadInput;
}

bool load(const char* path, pe::Image& image, std::string& error) {
  std::vector<std::uint8_t> file;
  if (!pe::read_file(path, file, error) || !pe::load_image(file, image, error)) {
    // The step that failed has already filled `error`; the path goes in front because port loads
    // two files and the reader must know which one it concerns.
    error = std::string(path) + ": " + error;
    return false;
  }
  return true;
}

// The char pointers are borrowed from argv, which outlives every use. Null in `target` or `apply`
// means the argument was not given.
struct Options {
  // One entry for make, two for port in the order OLD, NEW. parse() fails unless the count is
  // reached, so the run functions index it without checking.
  std::vector<const char*> files;
  const char* target = nullptr;
  std::size_t max_bytes = sigmake::kDefaultMaxBytes;
  bool tsv = false;
  bool exports = false;
  const char* apply = nullptr;  ///< port --apply FILE
  std::vector<sigmake::PortTarget> signatures;
};

// Accepts hex digits of either case with an optional 0x, so "1f" gives 1 * 16 + 15 = 31. `out` may
// hold a partial value after a failure, so it is usable only when this returns true.
bool parse_hex(std::string_view s, std::uint64_t& out) {
  // The size must exceed 2, so a bare "0x" keeps its prefix and then fails on the 'x', which is
  // not a hex digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  // Sixteen digits fill exactly 64 bits; one more would shift the leading digit out of `out`
  // unnoticed.
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (char c : s) {
    const int v = scan::detail::hex_value(c);
    if (v < 0) return false;
    out = out * 16 + static_cast<std::uint64_t>(v);
  }
  return true;
}

// Parses what follows the command; false with `error` on anything wrong.
bool parse(int argc, char** argv, std::size_t files, bool is_make, Options& o, std::string& error) {
  // Starts at 2 because argv[0] is the program and argv[1] the command. An option that takes a
  // value advances `i` itself, so the value is never examined as an option or a file name.
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--tsv") {
      o.tsv = true;
    } else if (a == "--exports") {
      o.exports = true;
    } else if (a == "--apply") {
      if (is_make || i + 1 >= argc) {
        error = is_make ? "--apply belongs to port" : "--apply needs a value";
        return false;
      }
      o.apply = argv[++i];
    } else if (a == "--max" || a == "--signature") {
      if (i + 1 >= argc) {
        error = std::string(a) + " needs a value";
        return false;
      }
      const std::string_view v = argv[++i];
      if (a == "--max") {
        std::uint64_t n = 0;
        // At most five digits pass, so `n` cannot overflow before the range test below: the
        // largest input, 99999, is simply refused as above 4096.
        bool digits = !v.empty() && v.size() < 6;
        for (char c : v) digits = digits && c >= '0' && c <= '9';
        // "64" goes 0, 6, 64. When some character is not a digit, `n` stays 0.
        for (char c : v) n = digits ? n * 10 + static_cast<std::uint64_t>(c - '0') : 0;
        if (!digits || n == 0 || n > 4096) {
          error = "--max wants a number of bytes from 1 to 4096, not '" + std::string(v) + "'";
          return false;
        }
        o.max_bytes = n;
        continue;
      }
      // Splits at the first '=', so NAME can't contain one. A missing '=' and an empty NAME are
      // both refused.
      const std::size_t eq = v.find('=');
      if (is_make || eq == 0 || eq == std::string_view::npos) {
        error = is_make ? "--signature belongs to port"
                        : "--signature wants NAME=TEXT, not '" + std::string(v) + "'";
        return false;
      }
      const std::string text(v.substr(eq + 1));
      const auto pattern = scan::parse_pattern(text);
      // Checked here so that a mistyped text ends the run with a usage error before either image
      // is loaded. An empty pattern is refused as well, since it has no bytes to search for.
      if (!pattern || pattern->empty()) {
        error = "--signature " + std::string(v.substr(0, eq)) + ": '" + text +
                "' is not a signature (hex bytes and ?? separated by spaces)";
        return false;
      }
      o.signatures.push_back({std::string(v.substr(0, eq)), text, 0});
    } else if (a.size() > 1 && a[0] == '-') {
      // Options are matched before positional arguments. A lone "-" is too short to count as an
      // option and is taken as a file name or TARGET.
      error = "unknown option " + std::string(a);
      return false;
    } else if (o.files.size() < files) {
      o.files.push_back(argv[i]);
    } else if (is_make && o.target == nullptr) {
      o.target = argv[i];
    } else {
      error = "unexpected argument '" + std::string(a) + "'";
      return false;
    }
  }
  if (o.files.size() < files) {
    error = "missing " + std::string(files == 1 ? "FILE" : "OLD and NEW");
    return false;
  }
  // make needs exactly one of TARGET and --exports. With neither, both sides are true; with both,
  // both sides are false; equality is therefore the error, and `o.exports` tells which of the two
  // it was.
  if (is_make && (o.target == nullptr) == !o.exports) {
    error = o.exports ? "make takes TARGET or --exports, not both" : "missing TARGET";
    return false;
  }
  if (!is_make && o.exports && !o.signatures.empty()) {
    error = "port takes --signature or --exports, not both";
    return false;
  }
  // The message speaks of port alone because make has already been refused --apply in the loop
  // above.
  if (o.exports && o.apply != nullptr) {
    error = "port takes --apply or --exports, not both";
    return false;
  }
  return true;
}

// The pointer is borrowed from the section's own name string, not a copy, so use it while the
// image is alive. An offset no section covers still gets a printable label.
const char* section_name(const pe::Image& image, std::uint64_t at) {
  const pe::Section* s = pe::section_at(image, at);
  return s ? s->name.c_str() : "headers/gap";
}

std::vector<pe::Export> code_exports(const pe::Image& image) {
  std::vector<pe::Export> out;
  for (pe::Export& e : pe::exports(image))
    if (e.kind == pe::ExportKind::code) out.push_back(std::move(e));
  return out;
}

int run_make(const Options& o) {
  pe::Image image;
  std::string error;
  if (!load(o.files[0], image, error)) return bad(error);
  // The model keeps a pointer to `image`, not a copy, so `image` has to be declared first and
  // outlive it.
  const sigmake::ImageModel model(image);
  if (o.exports) {
    const std::vector<pe::Export> list = code_exports(image);
    std::vector<std::uint64_t> targets;
    for (const pe::Export& e : list) targets.push_back(e.rva);
    // One call for the whole list lets targets with equal leading bytes share a search. Results
    // come back in the order of `targets`, so made[i] belongs to list[i].
    const std::vector<sigmake::Made> made = sigmake::make_signatures(model, targets, o.max_bytes);
    bool all = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // One failure decides the exit code, but the loop goes on so that each export still gets its
      // line.
      all = all && made[i].made;
      if (o.tsv) {
        // The two tabs in a row leave the NEW_OFFSET column empty, which puts the signature in the
        // same fifth column as in port's output. A cannot-make line has an empty signature.
        std::printf("%s\t%s\t%s\t\t%s\n", list[i].name.c_str(), hex(list[i].rva).c_str(),
                    made[i].made ? "made" : "cannot-make", made[i].text.c_str());
      } else if (made[i].made) {
        std::printf("%-40s %8s  \"%s\"\n", list[i].name.c_str(), hex(list[i].rva).c_str(),
                    made[i].text.c_str());
      } else {
        std::printf("%-40s %8s  none: %s\n", list[i].name.c_str(), hex(list[i].rva).c_str(),
                    made[i].why_not.c_str());
      }
    }
    return all ? kOk : kNone;
  }
  // TARGET: an exported name, else an offset in hex ("add" is a name when exported).
  std::uint64_t target = 0;
  std::string label;
  const pe::Export* named = nullptr;
  // `named` points into this vector, so it must stay alive until the chosen export has been read.
  const std::vector<pe::Export> all = pe::exports(image);
  for (const pe::Export& e : all) {
    if (e.name == o.target) {
      named = &e;
      break;
    }
  }
  if (named != nullptr) {
    // An exported name that isn't code is refused here instead of being tried as hex, even if it
    // happens to spell a number.
    if (named->kind != pe::ExportKind::code)
      return bad(std::string(o.files[0]) + ": " + o.target + " is not an exported code function");
    target = named->rva;
    label = std::string(", ") + o.target;
  } else if (!parse_hex(o.target, target)) {
    // Reached when TARGET is neither an export nor hex. On success parse_hex has already stored
    // the offset, which the next condition in the chain relies on.
    return bad(std::string(o.files[0]) + ": no export named " + o.target);
  } else if (target >= image.bytes.size()) {
    // Offsets index image.bytes, so the last valid one is size - 1. An offset inside the image
    // that start-up never searches is not a bad TARGET: make_signature reports it and the exit
    // code is 1.
    return bad(std::string(o.files[0]) + ": TARGET " + o.target + " lies outside the image (size " +
               hex(image.bytes.size()) + ")");
  }
  const sigmake::Made made = sigmake::make_signature(model, target, o.max_bytes);
  if (o.tsv) {
    std::printf("%s\t%s\t%s\t\t%s\n", o.target, hex(target).c_str(),
                made.made ? "made" : "cannot-make", made.text.c_str());
    return made.made ? kOk : kNone;
  }
  std::printf("sigmake: %s +%s (%s%s)\n", o.files[0], hex(target).c_str(),
              section_name(image, target), label.c_str());
  if (!made.made) {
    std::printf("no signature: %s\n", made.why_not.c_str());
    return kNone;
  }
  std::printf("signature: \"%s\"\n", made.text.c_str());
  // A data signature stops before the NUL that ends the text, so its size equals the number of
  // characters. It has no wildcards and an instruction count of 0, hence the separate wording.
  if (made.data) {
    std::printf("  %zu bytes, the text's characters; it occurs once where start-up searches\n",
                made.pattern.size());
  } else {
    std::printf(
        "  %zu bytes, %zu wildcards, %zu instructions; matches once where start-up "
        "searches\n",
        made.pattern.size(), sigmake::wildcard_count(made.pattern), made.instructions);
  }
  return kOk;
}

void print_tsv(const sigmake::Ported& p) {
  // The std::string built from the verdict is a temporary that lives until printf returns, so its
  // c_str() is valid for the call.
  std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", p.name.c_str(), join(p.old_offsets).c_str(),
              std::string(sigmake::verdict_text(p.verdict)).c_str(), join(p.new_offsets).c_str(),
              p.signature.c_str(), p.evidence.c_str());
}

// port --apply: the header rewritten, or refused with nothing written (exit 2).
int apply(const char* path, const std::string& header, const std::vector<sigmake::Ported>& ported,
          int code, FILE* report) {
  std::string summary, error;
  // write_header receives the text that read_header took before the port. A refusal replaces
  // `code` with kBadInput; success passes `code` on, so a written header doesn't hide a target
  // without a certain place.
  if (!sigmake::write_header(path, header, ported, summary, error)) return bad(error);
  // In table mode the summary goes to stderr, so stdout holds nothing but rows.
  std::fprintf(report, "%s%s\n", report == stdout ? "\napplied: " : "sigmake: ", summary.c_str());
  return code;
}

int run_port(const Options& o) {
  pe::Image old_image, new_image;
  std::string error;
  if (!load(o.files[0], old_image, error) || !load(o.files[1], new_image, error)) return bad(error);
  // Both models point at the images above them, so the declaration order here matters for
  // lifetime.
  const sigmake::ImageModel old_model(old_image), new_model(new_image);
  const sigmake::Porter porter(old_model, new_model, o.max_bytes);

  // Texts from --signature come first; without them or --exports the plugin's own set is used.
  // parse() refuses the two options together, so the export branch starts from an empty list.
  std::vector<sigmake::PortTarget> targets = o.signatures;
  if (o.exports) {
    const std::vector<pe::Export> list = code_exports(old_image);
    std::map<std::uint64_t, std::size_t> names;
    // Counts the names at each address. This loop must finish before the next one, which passes
    // the number of other names: three exports at one address each get 3 - 1 = 2.
    for (const pe::Export& e : list) ++names[e.rva];
    for (const pe::Export& e : list) targets.push_back({e.name, "", e.rva, names[e.rva] - 1});
  } else if (targets.empty()) {
    for (const sdk::NamedSignature& s : sdk::kStartupSignatures)
      targets.push_back({std::string(s.name), std::string(s.signature.text()), 0});
  }
  std::string header;  // --apply: the header as it is before the port, checked
  // Read before the port so that a file it refuses ends the run before the long matching and
  // before any result is printed.
  if (o.apply != nullptr && !sigmake::read_header(o.apply, targets, header, error))
    return bad(error);
  const std::vector<sigmake::Ported> ported = porter.port(targets);
  // Fixed here for both output forms; the start-up check printed further down does not change it.
  const int code = sigmake::all_certain(ported) ? kOk : kNone;
  if (o.exports || o.tsv) {
    for (const sigmake::Ported& p : ported) print_tsv(p);
    return o.apply != nullptr ? apply(o.apply, header, ported, code, stderr) : code;
  }

  std::printf("sigmake: port %s -> %s\n", o.files[0], o.files[1]);
  for (const sigmake::Ported& p : ported) {
    std::printf("  %-16s %8s -> %-8s %s: %s\n", p.name.c_str(), join(p.old_offsets).c_str(),
                join(p.new_offsets).c_str(), std::string(sigmake::verdict_text(p.verdict)).c_str(),
                p.evidence.c_str());
    if (p.verdict == sigmake::Verdict::moved)
      std::printf("  %-16s new signature: \"%s\"\n", "", p.signature.c_str());
  }
  // The lines to paste, and the plugin's start-up on NEW with them.
  std::string lines;
  // Starts from the plugin's current texts, and the loop below replaces those that moved. The
  // check thus sees the complete set, with signatures that did not move left as they are.
  sigcheck::SignatureTexts texts = sigcheck::startup_texts();
  for (const sigmake::Ported& p : ported) {
    // Other verdicts bring no new text to paste, and a moved signature whose text came out the
    // same needs no changed line.
    if (p.verdict != sigmake::Verdict::moved || p.signature == p.old_text) continue;
    lines += sigmake::definition_lines(p.name, p.signature);
    const std::size_t before = scan::parse_pattern(p.old_text).value_or(scan::BytePattern{}).size();
    const std::size_t after = scan::parse_pattern(p.signature).value_or(scan::BytePattern{}).size();
    if (before != after) lines += sigmake::length_assert_line(p.name, after);
    // `texts` and kStartupSignatures are parallel, so an index found by name in one is used in the
    // other. A --signature name that is not in the table changes nothing here, and the check then
    // runs without that text.
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (sdk::kStartupSignatures[i].name == p.name) texts[i] = p.signature;
  }
  std::printf("\nchanged lines for sdk/signatures.h:%s\n%s", lines.empty() ? " none" : "",
              lines.c_str());
  // Must come after the loop, since it runs on NEW with the replaced texts.
  const sigcheck::StartupCheck check = sigcheck::check_startup(new_image, texts);
  std::printf("\nsigcheck on %s with them:\n", o.files[1]);
  for (const std::string& line : check.log) std::printf("%s\n", line.c_str());
  std::printf("%s", sigcheck::format_report(new_image, check).c_str());
  // Applied last, so the full report is already on stdout even when the header is refused.
  return o.apply != nullptr ? apply(o.apply, header, ported, code, stdout) : code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s%s", kUsage, kHelp);
    return kOk;
  }
  if (argc < 2 || (std::strcmp(argv[1], "make") != 0 && std::strcmp(argv[1], "port") != 0)) {
    std::fprintf(stderr, "%s", kUsage);
    return kBadInput;
  }
  const bool is_make = std::strcmp(argv[1], "make") == 0;
  Options o;
  std::string error;
  if (!parse(argc, argv, is_make ? 1 : 2, is_make, o, error)) {
    std::fprintf(stderr, "sigmake: %s\n%s", error.c_str(), kUsage);
    return kBadInput;
  }
  // Images are laid out whole, as the loader maps them: two files that claim
  // a gigabyte each may not fit the address space a user allows.
  try {
    return is_make ? run_make(o) : run_port(o);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    return bad(
        std::string("out of memory: ") +
        (is_make ? "FILE's image needs" : "OLD's and NEW's images need") +
        " more memory than this process may have (each is laid out whole, SizeOfImage bytes)");
  }
}
