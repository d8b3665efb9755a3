#include "startup_check.h"

#include <cstdio>
#include <optional>

#include "hook/x64_decoder.h"
#include "plugin/startup_messages.h"
#include "scan/byte_pattern.h"
#include "sdk/signatures.h"

namespace sigcheck {
namespace {

std::string hex(std::uint64_t v) {
  return pe::offset_text(v);
}

// A text that does not parse gives a count of 0, the same as a signature that is absent. A match
// must lie within one run; one that straddles two runs is not found. With twelve matches `count`
// is 12 while `offsets` keeps the first kListedMatches. `name` is kept as a view, so its
// characters must outlive the result.
SignatureMatches find_all(std::string_view name, std::string_view text, const pe::Image& image,
                          const std::vector<pe::Range>& runs) {
  SignatureMatches m;
  m.name = name;
  const std::optional<scan::BytePattern> pattern = scan::parse_pattern(text);
  if (!pattern) return m;
  const std::uint8_t* base = image.bytes.data();
  // Start-up searches each readable run of the loaded image as one region.
  for (const pe::Range& run : runs) {
    std::uint64_t from = run.begin;
    while (from < run.end) {
      const std::uint8_t* at = scan::find_pattern(*pattern, base + from, run.end - from);
      if (at == nullptr) break;
      const auto offset = static_cast<std::uint64_t>(at - base);
      if (m.offsets.size() < kListedMatches) m.offsets.push_back(offset);
      ++m.count;
      // Moves one byte past the match's start, not past its end, so overlapping matches count: AA
      // AA occurs twice in AA AA AA.
      from = offset + 1;
    }
  }
  return m;
}

// `accepted` is set only at the very end; an earlier return leaves it false with the reason in
// `refused`. The section test has to come first, since the bytes left after `offset` are computed
// by unsigned subtraction.
HookCheck check_hook(std::string_view name, std::uint64_t offset, const pe::Image& image) {
  HookCheck h;
  h.name = name;
  h.offset = offset;
  if (!pe::executable_at(image, offset)) {
    h.refused = "not in an executable section";
    return h;
  }
  // Addresses assume the preferred base. For a 0x5000-byte image at 0x140000000, offset 0x1100
  // gives target 0x140001100, and the trampoline address is rounded up to the next 64 KiB
  // boundary, 0x140010000.
  const std::uint64_t target = image.image_base + offset;
  // The engine places trampolines near their target; just past the image is as
  // near as it gets for every operand inside it.
  const std::uint64_t trampoline =
      (image.image_base + image.bytes.size() + 0xFFFF) & ~std::uint64_t{0xFFFF};
  // Near the end of the image fewer bytes than the entry window remain, and the relocator must not
  // read past them.
  const std::size_t available = static_cast<std::size_t>(
      std::min<std::uint64_t>(hook::kEntryWindow, image.bytes.size() - offset));
  const hook::BuildStatus s =
      hook::build_trampoline(image.bytes.data() + offset, available, target, trampoline, h.built);
  if (s == hook::BuildStatus::truncated) h.refused = "entry cut off by the end of the image";
  if (s == hook::BuildStatus::invalid) h.refused = "entry does not decode";
  if (s == hook::BuildStatus::unsupported) h.refused = hook::refusal_text(h.built.refusal);
  if (s != hook::BuildStatus::ok) return h;
  if (h.built.patch_size > hook::kMaxPatchSize) {
    h.refused = "patch longer than the engine keeps";
    return h;
  }
  // Tests the last byte the patch overwrites, hence the -1: a 5-byte patch at 0x1100 ends at
  // 0x1104. A patch that ends exactly with its section is accepted.
  if (!pe::executable_at(image, offset + h.built.patch_size - 1)) {
    h.refused = "patch runs out of executable code";
    return h;
  }
  h.accepted = true;
  return h;
}

// The plugin's report line: the message text and the offset in lower-case hex.
std::string found(const char* text, std::uint64_t offset) {
  return text + hex(offset);
}

// Yields the match start-up would take, the first. `offset` keeps its old value when there is
// none.
bool found_at(const SignatureMatches& m, std::uint64_t& offset) {
  if (m.count == 0) return false;
  offset = m.offsets.front();
  return true;
}

// Whether the loaded image can read [offset, offset + length): one of its
// readable runs holds it all, as start-up's reads of the image in memory find.
bool in_runs(const void* runs, std::uint64_t offset, std::uint64_t length) {
  for (const pe::Range& run : *static_cast<const std::vector<pe::Range>*>(runs))
    if (offset >= run.begin && offset <= run.end && length <= run.end - offset) return true;
  return false;
}

// Where a hook signature's first match lies, read as start-up reads it.
void place_first_match(SignatureMatches& m, const pe::Image& image,
                       const std::vector<pe::Range>& runs) {
  if (m.count == 0) return;
  const scan::MappedImage mapped{image.bytes.data(), image.bytes.size(), &in_runs, &runs};
  m.first_place = scan::function_place(mapped, m.offsets.front());
}

// What start-up makes of a hook signature's first match: an entry when it
// lies at a function's start or where no entry covers it (a leaf function).
bool entry_found_at(const SignatureMatches& m, std::uint64_t& offset) {
  return found_at(m, offset) && m.first_place.placement != scan::Placement::inside;
}

// The function a match lies in, for the maintainer.
std::string lies_in(const SignatureMatches& m) {
  const scan::FunctionPlace& p = m.first_place;
  if (!p.start_known) {
    return "lies in a fragment of a function whose start the exception directory does not "
           "give";
  }
  if (p.fragment) {
    return "lies in a fragment (a chained unwind entry) of the function that starts at " +
           hex(p.function_start);
  }
  return "lies " + std::to_string(m.offsets.front() - p.function_start) +
         " bytes into the function that starts at " + hex(p.function_start);
}

// The failure of a hook signature's search: no match, or one that is no entry.
std::string search_failure(const SignatureMatches& m) {
  if (m.count == 0) return "no match for the " + std::string(m.name) + " signature";
  return "the " + std::string(m.name) + " signature's match at " + hex(m.offsets.front()) + " " +
         lies_in(m) + ", not at its start";
}

}  // namespace

SignatureTexts startup_texts() {
  SignatureTexts texts;
  for (std::size_t i = 0; i < texts.size(); ++i)
    texts[i] = sdk::kStartupSignatures[i].signature.text();
  return texts;
}

StartupCheck check_startup(const pe::Image& image) {
  return check_startup(image, startup_texts());
}

StartupCheck check_startup(const pe::Image& image, const SignatureTexts& texts) {
  namespace msg = plugin;
  StartupCheck c;
  const std::vector<pe::Range> runs = pe::readable_runs(image);
  for (std::size_t i = 0; i < texts.size(); ++i)
    c.matches.push_back(find_all(sdk::kStartupSignatures[i].name, texts[i], image, runs));
  // The two hook signatures (continue_game, log_info): start-up takes a
  // match only where a function may begin.
  for (std::size_t i = 0; i < 2; ++i) place_first_match(c.matches[i], image, runs);
  const SignatureMatches& continue_game = c.matches[0];
  const SignatureMatches& log_info = c.matches[1];

  c.log.emplace_back(msg::kBanner);
  std::uint64_t continue_game_at = 0, log_info_at = 0;
  if (!entry_found_at(continue_game, continue_game_at)) {
    c.log.emplace_back(msg::kNoContinueGame);
    c.failure = search_failure(continue_game);
    return c;
  }
  if (!entry_found_at(log_info, log_info_at)) {
    c.log.emplace_back(msg::kNoLogInfo);
    c.failure = search_failure(log_info);
    return c;
  }
  c.hooks.push_back(check_hook("continue_game", continue_game_at, image));
  c.hooks.push_back(check_hook("log_info", log_info_at, image));
  if (!c.hooks[0].accepted) {
    c.log.emplace_back(msg::kCreateFailed);
    c.failure = "the engine refuses continue_game's entry: " + c.hooks[0].refused;
    return c;
  }

  // Start-up's rule: the host's pair, else the mod's pair left by an earlier run.
  std::uint64_t fuel = 0, energy = 0;
  if (!found_at(c.matches[2], fuel) || !found_at(c.matches[3], energy)) {
    if (!found_at(c.matches[4], fuel) || !found_at(c.matches[5], energy)) {
      c.log.emplace_back(msg::kNoKeyText);
      c.failure = "neither pair of key texts is complete";
      return c;
    }
  }
  c.log.push_back(found(msg::kFoundContinueGame, continue_game_at));
  c.log.push_back(found(msg::kFoundLogInfo, log_info_at));
  c.log.push_back(found(msg::kFoundFuelKey, fuel));
  c.log.push_back(found(msg::kFoundEnergyKey, energy));
  c.log.emplace_back(msg::kLoaded);
  if (!c.hooks[1].accepted) {
    c.failure =
        "start-up succeeds, but the console watch cannot hook log_info at the first game "
        "load: " +
        c.hooks[1].refused;
  }
  return c;
}

std::string format_report(const pe::Image& image, const StartupCheck& check) {
  std::string r = "image: base " + hex(image.image_base) + ", size " + hex(image.bytes.size()) +
                  ", " + std::to_string(image.sections.size()) + " sections\n";
  r += "signatures (start-up takes the first match):\n";
  for (const SignatureMatches& m : check.matches) {
    char head[64];
    std::snprintf(head, sizeof head, "  %-16s %llu match%s", std::string(m.name).c_str(),
                  static_cast<unsigned long long>(m.count), m.count == 1 ? "" : "es");
    r += head;
    for (std::size_t i = 0; i < m.offsets.size(); ++i) {
      const pe::Section* s = pe::section_at(image, m.offsets[i]);
      r += (i == 0 ? "  " : ", ") + hex(m.offsets[i]) + " (" + (s ? s->name : "headers/gap") + ")";
    }
    if (m.count > m.offsets.size()) r += ", ...";
    if (m.count > 1) r += "  <- more than one match: start-up takes the first";
    if (m.count > 0 && m.first_place.placement == scan::Placement::inside)
      r += "  <- not an entry: the first match " + lies_in(m);
    r += "\n";
  }
  if (!check.hooks.empty()) r += "hook targets:\n";
  for (const HookCheck& h : check.hooks) {
    r += "  " + std::string(h.name) + " @ " + hex(h.offset) + ": ";
    if (!h.accepted) {
      r += "refused: " + h.refused + "\n";
      continue;
    }
    const hook::Trampoline& t = h.built;
    r += "accepted, patch " + std::to_string(t.patch_size) + " bytes, " + std::to_string(t.count) +
         " instruction" + (t.count == 1 ? "" : "s") + " moved:\n";
    for (std::size_t i = 0; i < t.count; ++i) {
      const std::uint64_t at = h.offset + t.old_offset[i];
      hook::Instruction insn;
      hook::decode(image.bytes.data() + at, image.bytes.size() - at, image.image_base + at, insn);
      std::string bytes;
      for (std::size_t b = 0; b < insn.length; ++b) {
        char two[4];
        std::snprintf(two, sizeof two, b ? " %02x" : "%02x", image.bytes[at + b]);
        bytes += two;
      }
      const char* how = "copied";
      if (insn.rip_relative) how = "copied, RIP-relative operand rebased";
      if (insn.branch != hook::BranchKind::none) how = "relative branch rewritten";
      char line[160];
      std::snprintf(line, sizeof line, "    +%-3u %-44s %s\n", unsigned{t.old_offset[i]},
                    bytes.c_str(), how);
      r += line;
    }
  }
  if (check.failure.empty()) {
    r += "result: the plugin would start on this build\n";
  } else {
    r += "result: the plugin would not work on this build: " + check.failure + "\n";
  }
  return r;
}

}  // namespace sigcheck
