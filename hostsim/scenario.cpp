/*
 * Turns JSON Lines text into a list of operations, checking each one completely before it is
 * accepted. parse_scenario reads line by line and parse_op picks the rules for the operation's
 * name, calling helpers that throw BadLine on the first problem. parse_scenario catches that, adds
 * the line number and returns a scenario with an error and no operations. The checks also protect
 * the runner, which uses argument counts, format strings and poke sizes without testing them
 * again.
 */
#include "hostsim/scenario.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>

#include "sdk/signatures.h"

namespace hostsim {

namespace {

using nlohmann::json;

// A scenario error; the parser adds the line number.
struct BadLine : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The parser keeps a whole number beyond 64 bits as a double: such a number
// is an integer out of range, not a fraction.
bool huge_integer(const json& v) {
  if (!v.is_number_float()) return false;
  // 2^64 arrives as a double and counts as huge, while 1.5 and 1e3 don't. The comparison includes
  // 2^63 itself because -9223372036854775809, one below the signed range, rounds to exactly -2^63.
  const double d = v.get<double>();
  return std::trunc(d) == d && std::fabs(d) >= 0x1p63;
}

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return huge_integer(v) ? "an integer beyond 64 bits" : "a fractional number";
    default:
      return "an integer";
  }
}

// Rejects unexpected fields so that a misspelt optional one, such as "verison", is reported
// instead of silently leaving the default in place.
void check_fields(const json& obj, const std::string& where,
                  std::initializer_list<const char*> allowed) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* a : allowed) known = known || it.key() == a;
    if (!known) throw BadLine("unknown field '" + it.key() + "' in " + where);
  }
}

// Null means the field is absent. A field holding JSON null gives a real pointer, so "mods":null
// is a type error and not an empty list. The pointer refers into obj and is valid only while obj
// is unchanged.
const json* field(const json& obj, const char* name) {
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string need_string(const json& obj, const char* name, const std::string& where) {
  const json* v = field(obj, name);
  if (v == nullptr) throw BadLine(where + " needs \"" + name + "\"");
  if (!v->is_string())
    throw BadLine("\"" + std::string(name) + "\" in " + where + " must be a string, not " +
                  type_name(*v));
  return v->get<std::string>();
}

// Accepts lo to hi inclusive and separates two kinds of mistake: 1.5 or a string gets the type
// message, while -1 or 2^64 gets the range message. Callers rely on hi to make their narrowing
// casts lossless.
std::uint64_t need_unsigned(const json& v, const char* name, std::uint64_t lo, std::uint64_t hi) {
  if (!v.is_number_integer() && !huge_integer(v))
    throw BadLine("\"" + std::string(name) + "\" must be an integer, not " + type_name(v));
  // The library reports unsigned numbers as integers too, so the unsigned test comes first; the
  // signed read then sees no value above the signed range. A negative number fails both tests and
  // falls through to the range error.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n >= lo && n <= hi) return n;
  }
  throw BadLine("\"" + std::string(name) + "\" must be between " + std::to_string(lo) + " and " +
                std::to_string(hi));
}

std::vector<ModSpec> parse_mods(const json& obj) {
  std::vector<ModSpec> mods;
  const json* list = field(obj, "mods");
  // A missing list and an empty one mean the same: no active mods.
  if (list == nullptr) return mods;
  if (!list->is_array())
    throw BadLine(std::string("\"mods\" must be an array, not ") + type_name(*list));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& m = (*list)[i];
    const std::string where = "mods[" + std::to_string(i) + "]";
    if (!m.is_object()) throw BadLine(where + " must be an object, not " + type_name(m));
    check_fields(m, where, {"name", "package", "texts"});
    ModSpec mod;
    mod.name = need_string(m, "name", where);
    mod.package = need_string(m, "package", where);
    if (const json* texts = field(m, "texts")) {
      if (!texts->is_object())
        throw BadLine("\"texts\" in " + where + " must be an object, not " + type_name(*texts));
      for (auto it = texts->begin(); it != texts->end(); ++it) {
        if (!it->is_string())
          throw BadLine("text of '" + it.key() + "' in " + where + " must be a string, not " +
                        type_name(*it));
        // The library's default object type iterates in key order, not file order. Keys within one
        // object are unique, so this doesn't affect which text a lookup finds; the order of the
        // mods themselves does.
        mod.texts.emplace_back(it.key(), it->get<std::string>());
      }
    }
    mods.push_back(std::move(mod));
  }
  return mods;
}

std::vector<LogArg> parse_log_args(const json& obj) {
  std::vector<LogArg> args;
  const json* list = field(obj, "args");
  if (list == nullptr) return args;
  if (!list->is_array())
    throw BadLine(std::string("\"args\" must be an array, not ") + type_name(*list));
  // The runner copies the arguments into a fixed array of kMaxLogArgs slots without a check of its
  // own, so this limit must hold.
  if (list->size() > kMaxLogArgs)
    throw BadLine("\"args\" has " + std::to_string(list->size()) + " entries, at most " +
                  std::to_string(kMaxLogArgs) + " are allowed");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& a = (*list)[i];
    LogArg arg;
    if (a.is_string()) {
      arg.kind = LogArg::Kind::text;
      arg.text = a.get<std::string>();
    } else if (a.is_number_unsigned()) {
      arg.kind = LogArg::Kind::integer;
      arg.integer = a.get<std::uint64_t>();
    } else if (a.is_number_integer()) {
      arg.kind = LogArg::Kind::integer;
      // The conversion keeps the two's complement bits: -1 becomes 0xFFFFFFFFFFFFFFFF, whose low
      // 32 bits also read as -1.
      arg.integer = static_cast<std::uint64_t>(a.get<std::int64_t>());
    } else if (!a.is_null()) {
      // Fractions and booleans end up here. A null takes none of the branches and leaves arg as
      // constructed.
      throw BadLine("args[" + std::to_string(i) + "] must be a string, an integer or null, not " +
                    type_name(a));
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// What a printf directive reads from its argument slot.
enum class Reads { integer, text, pointer };

const char* reads_name(Reads reads) {
  switch (reads) {
    case Reads::integer:
      return "an integer or null";
    case Reads::text:
      return "a string or null";
    case Reads::pointer:
      return "a string, an integer or null";
  }
  return "";
}

bool fits(const LogArg& arg, Reads reads) {
  // A null is passed as 0, which is accepted for each kind of directive, and a pointer directive
  // takes any slot value.
  if (arg.kind == LogArg::Kind::null || reads == Reads::pointer) return true;
  // With null gone, the argument is either text or integer, so comparing "is text" on both sides
  // is enough: a string for %d gives true against false and is refused.
  return (arg.kind == LogArg::Kind::text) == (reads == Reads::text);
}

const char* kind_name(const LogArg& arg) {
  switch (arg.kind) {
    case LogArg::Kind::text:
      return "a string";
    case LogArg::Kind::integer:
      return "an integer";
    case LogArg::Kind::null:
      return "null";
  }
  return "";
}

// Checks that `args` fit the directives of `format` as the host's formatter
// reads them, so that a scenario cannot make it read a string from an integer
// or an argument that was never passed. Arguments left over are allowed (the
// formatter does not look at them).
void check_log_format(const std::string& format, const std::vector<LogArg>& args) {
  // next is the 0-based index of the slot to be read, while directive counts from 1 for the
  // messages. They drift apart when a '*' uses an extra slot.
  std::size_t next = 0;
  int directive = 0;
  // Uses up one slot, after checking that it exists and has the right kind. It must be called in
  // the order in which printf reads its arguments.
  auto take = [&](Reads reads, const std::string& text) {
    if (next >= args.size())
      throw BadLine("\"format\" directive " + std::to_string(directive) + " (" + text +
                    ") has no argument in \"args\"");
    const LogArg& arg = args[next];
    if (!fits(arg, reads))
      throw BadLine("args[" + std::to_string(next) + "] is " + kind_name(arg) +
                    ", but \"format\" directive " + std::to_string(directive) + " (" + text +
                    ") needs " + reads_name(reads));
    ++next;
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    // start stays on the '%' so that messages can quote the whole directive; i moves on to the
    // character after it.
    const std::size_t start = i++;
    // "%%" prints a percent sign and reads no slot, so it isn't counted. A lone '%' at the very
    // end goes on and is reported as unfinished below.
    if (i < format.size() && format[i] == '%') continue;
    ++directive;
    std::size_t stars = 0;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
      ++i;
    for (int part = 0; part < 2; ++part) {  // width, then precision after a '.'
      if (part == 1) {
        // Without a '.' there is no precision to parse. A '.' with no digits after it is accepted,
        // as printf treats that as precision 0.
        if (i >= format.size() || format[i] != '.') break;
        ++i;
      }
      if (i < format.size() && format[i] == '*') {
        ++stars;
        ++i;
      } else {
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
      }
    }
    // Size prefixes such as ll or I64 are stepped over without being interpreted, because each
    // argument occupies a 64-bit slot whatever its size. Whether there was one matters only for
    // %s.
    const std::size_t length_start = i;
    while (i < format.size() &&
           std::string_view("hljztI3264").find(format[i]) != std::string_view::npos)
      ++i;
    const bool has_length = i > length_start;
    // Catches formats like "%5" or "%ll", and guarantees that reading the conversion character
    // below stays inside the string.
    if (i >= format.size())
      throw BadLine("\"format\" ends inside directive " + std::to_string(directive) + " (" +
                    format.substr(start) + ")");
    const char conversion = format[i];
    const std::string text = format.substr(start, i + 1 - start);
    Reads reads = Reads::integer;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'c':
        reads = Reads::integer;
        break;
      case 's':
        // A prefix such as the l in %ls asks for wide characters, but the runner passes narrow
        // strings, which would then be read with the wrong width.
        if (has_length)
          throw BadLine("\"format\" directive " + std::to_string(directive) + " (" + text +
                        ") is not supported: strings are narrow, without a size");
        reads = Reads::text;
        break;
      case 'p':
        reads = Reads::pointer;
        break;
      default:
        // Floating-point conversions such as %f are refused here as well: the arguments are
        // integers, strings and nulls, so no slot can hold a double.
        throw BadLine("\"format\" directive " + std::to_string(directive) + " (" + text +
                      ") is not supported (d i u o x X c s p, with flags, width, precision "
                      "and integer sizes)");
    }
    // A '*' reads its width or precision before the value itself. For "%-*.*s" with [10, 3,
    // "abcdef"], stars is 2, so slots 0 and 1 must be integers and slot 2 the string.
    for (std::size_t k = 0; k < stars; ++k) take(Reads::integer, text);
    take(reads, text);
  }
}

// Answers 0 to 15, or -1 for any other character, which parse_hex takes as an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex bytes, optionally separated by blanks: "48 89 4C" or "48894c".
std::vector<std::uint8_t> parse_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const int hi = hex_digit(text[i]);
    // An odd digit at the end has no partner and gets -1, so "48 8" is refused. Blanks are skipped
    // between pairs, not within one, so "4 8" fails too.
    const int lo = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0)
      throw BadLine("\"hex\" must be pairs of hexadecimal digits: \"" + text + "\"");
    // "4C" gives 4 * 16 + 12 = 76.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return bytes;
}

PokeTarget parse_target(const std::string& name) {
  if (name == "continue_game") return PokeTarget::continue_game;
  if (name == "log_info") return PokeTarget::log_info;
  if (name == "fuel_key") return PokeTarget::fuel_key;
  if (name == "energy_key") return PokeTarget::energy_key;
  throw BadLine("unknown poke target '" + name +
                "' (continue_game, log_info, fuel_key or energy_key)");
}

// Checks the size here, at parse time, so that a poke too long for its place is refused before the
// scenario starts.
void parse_poke(const json& obj, Op& op) {
  check_fields(obj, "poke", {"op", "target", "hex", "text"});
  op.target = parse_target(need_string(obj, "target", "poke"));
  const bool has_hex = field(obj, "hex") != nullptr;
  const bool has_text = field(obj, "text") != nullptr;
  // Equal flags mean that both fields are present or both are missing, so one comparison covers
  // the two mistakes.
  if (has_hex == has_text) throw BadLine("poke needs exactly one of \"hex\" and \"text\"");
  if (has_hex) {
    op.bytes = parse_hex(need_string(obj, "hex", "poke"));
  } else {
    if (op.target != PokeTarget::fuel_key && op.target != PokeTarget::energy_key)
      throw BadLine("poke \"text\" is for fuel_key and energy_key; use \"hex\" for code");
    const std::string text = need_string(obj, "text", "poke");
    // Copies the string's bytes without a terminator, so a character outside ASCII counts as
    // several bytes in the length checks below.
    op.bytes.assign(text.begin(), text.end());
  }
  const std::size_t max = poke_max_size(op.target);
  // A key must be replaced at full length: a shorter text would leave the tail of the old key
  // behind it, and a longer one would overwrite the terminator.
  if (poke_exact_size(op.target) && op.bytes.size() != max)
    throw BadLine("poke of " + need_string(obj, "target", "poke") + " must write exactly " +
                  std::to_string(max) + " bytes (the key's length), not " +
                  std::to_string(op.bytes.size()));
  if (op.bytes.empty() || op.bytes.size() > max)
    throw BadLine("poke of " + need_string(obj, "target", "poke") + " writes 1 to " +
                  std::to_string(max) + " bytes, not " + std::to_string(op.bytes.size()));
}

// Each branch rejects unknown fields before it reads values, so a misspelt required field is
// reported by its wrong name and not as missing.
Op parse_op(const json& obj) {
  if (!obj.is_object())
    throw BadLine(std::string("an operation must be a JSON object, not ") + type_name(obj));
  const std::string name = need_string(obj, "op", "an operation");
  Op op;
  if (name == "init") {
    op.kind = OpKind::init;
    check_fields(obj, name, {"op", "version", "log"});
    // Without the field, op.version stays empty and the runner fills in the default. The upper
    // bound of 4294967295 makes the cast exact.
    if (const json* v = field(obj, "version"))
      op.version = static_cast<std::uint32_t>(
          need_unsigned(*v, "version", 0, std::numeric_limits<std::uint32_t>::max()));
    if (const json* v = field(obj, "log")) {
      if (!v->is_boolean())
        throw BadLine(std::string("\"log\" in init must be a boolean, not ") + type_name(*v));
      op.log = v->get<bool>();
    }
  } else if (name == "shutdown" || name == "unload" || name == "keys" || name == "join" ||
             name == "image" || name == "noaccess" || name == "guard" || name == "memory") {
    // The last arm stands for "memory" only because the condition above admits just these eight
    // names. A new operation without fields has to be added both there and here.
    op.kind = name == "shutdown"   ? OpKind::shutdown
              : name == "unload"   ? OpKind::unload
              : name == "keys"     ? OpKind::keys
              : name == "join"     ? OpKind::join
              : name == "image"    ? OpKind::image
              : name == "noaccess" ? OpKind::noaccess
              : name == "guard"    ? OpKind::guard
                                   : OpKind::memory;
    check_fields(obj, name, {"op"});
  } else if (name == "continue") {
    op.kind = OpKind::continue_game;
    check_fields(obj, name, {"op", "mods"});
    op.mods = parse_mods(obj);
  } else if (name == "load") {
    op.kind = OpKind::load;
    check_fields(obj, name, {"op", "save", "mods"});
    // The default applies only when the field is absent; a value of another type is still an
    // error.
    op.save = field(obj, "save") != nullptr ? need_string(obj, "save", name) : "autosave";
    op.mods = parse_mods(obj);
  } else if (name == "log") {
    op.kind = OpKind::log;
    check_fields(obj, name, {"op", "format", "args"});
    op.format = need_string(obj, "format", name);
    op.args = parse_log_args(obj);
    // Needs both the format and the arguments, so it runs last. It is what lets the runner hand
    // the slots to log_info unchecked.
    check_log_format(op.format, op.args);
  } else if (name == "poke") {
    op.kind = OpKind::poke;
    parse_poke(obj, op);
  } else if (name == "threads") {
    op.kind = OpKind::threads;
    check_fields(obj, name, {"op", "count", "lines"});
    const json* count = field(obj, "count");
    const json* lines = field(obj, "lines");
    if (count == nullptr || lines == nullptr)
      throw BadLine("threads needs \"count\" and \"lines\"");
    // Zero is refused for both values, so an accepted operation starts at least one thread and
    // each thread writes at least one line.
    op.count = static_cast<std::uint32_t>(need_unsigned(*count, "count", 1, kMaxThreads));
    op.lines = static_cast<std::uint32_t>(need_unsigned(*lines, "lines", 1, 1000000));
  } else {
    throw BadLine("unknown op '" + name + "'");
  }
  return op;
}

bool skipped(const std::string& line) {
  // '\r' counts as blank so that an empty line in a CRLF file is skipped. A '#' may be indented,
  // but after other text it doesn't start a comment.
  const auto first = line.find_first_not_of(" \t\r");
  return first == std::string::npos || line[first] == '#';
}

}  // namespace

// For code the limit is the signature's length, for keys the text without its terminator. The 0 at
// the end is for values outside the enum; parse_poke would refuse any write to such a target.
std::size_t poke_max_size(PokeTarget target) {
  switch (target) {
    case PokeTarget::continue_game:
      return sdk::kContinueGameSignature.length();
    case PokeTarget::log_info:
      return sdk::kLogInfoSignature.length();
    case PokeTarget::fuel_key:
      return sizeof sdk::kHostFuelKey - 1;
    case PokeTarget::energy_key:
      return sizeof sdk::kHostEnergyKey - 1;
  }
  return 0;
}

bool poke_exact_size(PokeTarget target) {
  return target == PokeTarget::fuel_key || target == PokeTarget::energy_key;
}

Scenario parse_scenario(std::istream& in) {
  Scenario scenario;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    // Counts skipped lines too, so the number in a message matches the line an editor shows.
    ++number;
    // A UTF-8 byte order mark is removed before the skip test; otherwise a '#' comment on the
    // first line would not be recognised and would be parsed as JSON.
    if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (skipped(text)) continue;
    try {
      json obj;
      try {
        obj = json::parse(text);
      } catch (const json::parse_error& e) {
        // Turned into a BadLine so that the outer handler adds the line number to syntax errors
        // and rule errors alike.
        throw BadLine("malformed JSON at column " + std::to_string(e.byte));
      }
      Op op = parse_op(obj);
      op.line = number;
      scenario.ops.push_back(std::move(op));
    } catch (const BadLine& e) {
      // Drops the operations already accepted, so a scenario with an error never carries a
      // runnable part. Parsing stops here, and only the first mistake is reported.
      scenario.ops.clear();
      scenario.error = "line " + std::to_string(number) + ": " + e.what();
      return scenario;
    }
  }
  return scenario;
}

}  // namespace hostsim
