#include "porter.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace sigmake {
namespace {

std::string hex(std::uint64_t v) {
  return pe::offset_text(v);
}

// Puts a plus before each offset and a comma between them; an empty list gives an empty string, so
// callers test for that first where the wording depends on it.
std::string places(const std::vector<std::uint64_t>& offsets) {
  std::string r;
  for (std::uint64_t o : offsets) r += (r.empty() ? "+" : ", +") + hex(o);
  return r;
}

}  // namespace

// The score command of pair_check compares the verdict column with these exact words, so a new
// spelling here has to be made there too.
std::string_view verdict_text(Verdict v) {
  switch (v) {
    case Verdict::unchanged:
      return "unchanged";
    case Verdict::moved:
      return "moved";
    case Verdict::ambiguous:
      return "ambiguous";
    case Verdict::not_found:
      return "not-found";
    case Verdict::cannot_make:
      return "cannot-make";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler warn when a new verdict is not handled.
  return "not-found";
}

// A cannot_make result fails this even though its place is known, because no signature came of it.
// An empty list passes.
bool all_certain(const std::vector<Ported>& ported) {
  return std::all_of(ported.begin(), ported.end(), [](const Ported& p) {
    return p.verdict == Verdict::unchanged || p.verdict == Verdict::moved;
  });
}

Porter::Porter(const ImageModel& old_model, const ImageModel& new_model, std::size_t max_bytes)
    : old_(old_model),
      new_(new_model),
      max_bytes_(max_bytes),
      old_index_(old_model),
      new_index_(new_model) {
  const auto& o = old_index_.shapes();
  const auto& n = new_index_.shapes();
  identical_ =
      !o.empty() && o.size() == n.size() &&
      std::equal(o.begin(), o.end(), n.begin(),
                 [&](const FunctionShape& x, const FunctionShape& y) {
                   // Equal bytes but the loader's fixups: masked code alone would let
                   // two bodies of one shape trade places unseen.
                   return x.begin == y.begin && x.end == y.end &&
                          same_bytes(old_index_, x.begin, new_index_, y.begin, x.end - x.begin);
                 });
}

namespace {

// A key text: printable characters only, every one fixed (what `make` writes
// for a place in data). Anything else is taken for code.
bool is_key_text(const scan::BytePattern& pattern) {
  // The four bytes 74 78 74 2E (txt.) pass, while 48 83 EC 28 fails at 83, which is above 7E. The
  // minimum length also turns away the empty pattern, for which all_of would be true.
  if (pattern.size() < 4) return false;
  return std::all_of(pattern.begin(), pattern.end(), [](const scan::PatternElement& e) {
    return !e.wildcard && e.value >= 0x20 && e.value <= 0x7E;
  });
}

}  // namespace

namespace {

// Whether a match rests on equal code another function of either build has
// too, with nothing that tells the two apart (no call site, no text, no
// callee only it calls): its slot and neighbours would fit the other.
bool shared_code(const MatchEvidence& e) {
  return e.equal_code && !e.code_unique && !e.calls_unique && e.call_sites == 0 && !e.text &&
         !e.same_build;
}

}  // namespace

std::vector<Ported> Porter::port(const std::vector<PortTarget>& targets) const {
  std::vector<Ported> out(targets.size());
  // OLD: each text's matches, or the signature made at each place.
  std::vector<std::uint64_t> to_make;
  std::vector<std::size_t> made_for;
  std::vector<scan::BytePattern> texts(targets.size());
  for (std::size_t t = 0; t < targets.size(); ++t) {
    out[t].name = targets[t].name;
    if (targets[t].text.empty()) {
      to_make.push_back(targets[t].old_offset);
      made_for.push_back(t);
      out[t].old_offsets = {targets[t].old_offset};
      continue;
    }
    out[t].old_text = targets[t].text;
    texts[t] = scan::parse_pattern(targets[t].text).value_or(scan::BytePattern{});
  }
  std::vector<scan::BytePattern> given;
  std::vector<std::size_t> given_for;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (targets[t].text.empty()) continue;
    given.push_back(texts[t]);
    given_for.push_back(t);
  }
  const auto old_found = old_.find_all_many(given, 8);
  for (std::size_t g = 0; g < given_for.size(); ++g) {
    Ported& p = out[given_for[g]];
    p.old_offsets = old_found[g];
    if (p.old_offsets.size() == 1) {
      to_make.push_back(p.old_offsets[0]);
      made_for.push_back(given_for[g]);
    }
  }
  const std::vector<Made> old_made = make_signatures(old_, to_make, max_bytes_);
  std::vector<std::optional<Made>> made_old(targets.size());
  for (std::size_t m = 0; m < made_for.size(); ++m) {
    made_old[made_for[m]] = old_made[m];
    Ported& p = out[made_for[m]];
    p.made_in_old = old_made[m].made;
    if (targets[made_for[m]].text.empty() && old_made[m].made) {
      p.old_text = old_made[m].text;
      texts[made_for[m]] = old_made[m].pattern;
    }
  }

  // NEW: where the texts, and the signatures made in OLD, match.
  std::vector<scan::BytePattern> in_new;
  std::vector<std::pair<std::size_t, bool>> in_new_for;  // target, is the made one
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (!texts[t].empty()) in_new_for.emplace_back(t, false), in_new.push_back(texts[t]);
    if (made_old[t] && made_old[t]->made && made_old[t]->text != out[t].old_text)
      in_new_for.emplace_back(t, true), in_new.push_back(made_old[t]->pattern);
  }
  const auto new_found = new_.find_all_many(in_new, 3);
  std::vector<std::vector<std::uint64_t>> text_new(targets.size()), made_new(targets.size());
  for (std::size_t k = 0; k < in_new_for.size(); ++k)
    (in_new_for[k].second ? made_new : text_new)[in_new_for[k].first] = new_found[k];

  // The matching of both builds' functions, with each code signature's one
  // match in each build at a function's start as a hint.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hints;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (out[t].old_offsets.size() != 1) continue;
    const std::vector<std::uint64_t>& once = text_new[t].size() == 1 ? text_new[t] : made_new[t];
    if (once.size() != 1) continue;
    const long o = old_index_.at(out[t].old_offsets[0]);
    const long n = new_index_.at(once[0]);
    if (o >= 0 && n >= 0)
      hints.emplace_back(static_cast<std::uint32_t>(o), static_cast<std::uint32_t>(n));
  }
  FunctionMatch match = match_functions(old_index_, new_index_, hints);
  if (identical_) {
    // The same build, or a rebased copy: every function is itself.
    for (std::size_t i = 0; i < match.old_to_new.size(); ++i) {
      match.old_to_new[i] = match.new_to_old[i] = static_cast<std::int32_t>(i);
      match.evidence[i] = MatchEvidence{};
      match.evidence[i].equal_code = match.evidence[i].same_build = true;
    }
  }

  std::vector<std::uint64_t> to_make_new;
  std::vector<std::size_t> make_new_for;
  std::vector<bool> shared_for;  // placed by equal code that others have too, and layout
  for (std::size_t t = 0; t < targets.size(); ++t) {
    Ported& p = out[t];
    if (!targets[t].text.empty() && texts[t].empty()) {
      p.verdict = Verdict::not_found;
      p.evidence = "the text is not a signature";
      continue;
    }
    if (p.old_offsets.size() > 1) {
      p.verdict = Verdict::ambiguous;
      p.evidence = "it matches more than once in OLD (" + places(p.old_offsets) + "): refused";
      continue;
    }
    const std::vector<std::uint64_t>& here = text_new[t];
    if (p.old_offsets.empty() && !is_key_text(texts[t])) {
      // Code with no function in OLD: nothing tells what a match in NEW would be.
      p.verdict = Verdict::not_found;
      p.evidence = here.empty()
                       ? "no match in OLD and none in NEW: code needs a place"
                       : "no match in OLD, so nothing confirms its match in NEW at " + places(here);
      continue;
    }
    if (p.old_offsets.empty()) {
      // A key text start-up expects only after a run (the mod's, written by
      // the plugin): absent from both builds is as it was, and its
      // characters alone say where it is.
      p.verdict = here.size() > 1 ? Verdict::ambiguous : Verdict::unchanged;
      p.new_offsets = here;
      p.signature = here.size() == 1 ? p.old_text : "";
      p.evidence = here.empty() ? "no match in OLD and none in NEW"
                                : "no match in OLD; in NEW at " + places(here);
      continue;
    }
    const std::uint64_t old_at = p.old_offsets[0];
    const std::vector<std::uint64_t>& made_here = made_new[t];
    if (!pe::executable_at(old_.image(), old_at)) {
      // A key text is its characters: the text alone says where it is.
      p.verdict = here.size() == 1 ? Verdict::unchanged
                                   : (here.empty() ? Verdict::not_found : Verdict::ambiguous);
      p.new_offsets = here;
      p.signature = here.size() == 1 ? p.old_text : "";
      p.evidence = here.size() == 1 ? "the text occurs once in NEW"
                                    : (here.empty() ? "the text does not occur in NEW"
                                                    : "the text occurs more than once in NEW");
      continue;
    }
    // Code: the matching of both builds' functions alone says where it is;
    // the signature's own match only says whether it still serves.
    const long i = old_index_.holding(old_at);
    const std::uint64_t run = old_.run_end(old_at);
    if (i < 0 && identical_ && run > old_at && new_.run_end(old_at) == run &&
        same_bytes(old_index_, old_at, new_index_, old_at,
                   std::min<std::uint64_t>(max_bytes_, run - old_at))) {
      // Code no function holds (a leaf nothing reaches that decodes past the
      // end we can tell), in the same build: it is where it was.
      p.new_offsets = {old_at};
      const std::string evidence =
          "equal bytes at the same place, as every function of both builds: the same build, or "
          "a rebased copy";
      if (!texts[t].empty() && here.size() == 1 && here[0] == old_at) {
        p.verdict = Verdict::unchanged;
        p.signature = format_pattern(texts[t]);
        p.evidence = evidence;
        continue;
      }
      p.verdict = Verdict::moved;
      p.evidence = evidence;
      to_make_new.push_back(old_at);
      make_new_for.push_back(t);
      shared_for.push_back(false);
      continue;
    }
    if (i < 0) {
      p.verdict = Verdict::not_found;
      p.evidence =
          "no function of OLD holds it (the exception table lists none, nothing calls one)";
      continue;
    }
    const FunctionShape& from = old_index_.shapes()[static_cast<std::size_t>(i)];
    const std::int32_t j = match.old_to_new[static_cast<std::size_t>(i)];
    if (j < 0) {
      p.verdict = Verdict::not_found;
      p.evidence = "its function (+" + hex(from.begin) + ") has no certain match in NEW";
      if (match.shifted.count(from.family) != 0)
        p.evidence +=
            " (one of a family, functions whose code differs only in displacements and "
            "immediates, whose members took each other's code: no caller or text told which)";
      if (here.size() == 1)
        p.evidence += " (the text matches once in NEW, at +" + hex(here[0]) + ")";
      continue;
    }
    const FunctionShape& to = new_index_.shapes()[static_cast<std::size_t>(j)];
    const std::uint64_t delta = old_at - from.begin;
    const bool equal = match.evidence[static_cast<std::size_t>(i)].equal_code;
    if (delta != 0 && !equal) {
      p.verdict = Verdict::not_found;
      p.evidence = "its function (+" + hex(from.begin) + ") matched +" + hex(to.begin) +
                   ", but changed, and the place lies inside it";
      continue;
    }
    const std::uint64_t place = to.begin + delta;
    p.new_offsets = {place};
    std::string evidence =
        "its function matched one to one: " +
        describe(match.evidence[static_cast<std::size_t>(i)], from.end - from.begin);
    if (old_index_.address_taken(old_at) != new_index_.address_taken(place)) {
      p.verdict = Verdict::not_found;
      p.new_offsets.clear();
      p.evidence = evidence + "; but its address is taken in one build only (+" + hex(place) +
                   " may be another function of the same code)";
      continue;
    }
    if (targets[t].other_names > 0 && !identical_) {
      p.verdict = Verdict::ambiguous;
      p.evidence = evidence + "; but OLD has " + std::to_string(targets[t].other_names) +
                   " other name(s) for this code, which NEW may keep apart";
      continue;
    }
    const std::vector<std::uint64_t>& still = here.empty() ? made_here : here;
    if (!texts[t].empty() && here.size() == 1 && here[0] == place) {
      p.verdict = Verdict::unchanged;
      p.signature = format_pattern(texts[t]);
      p.evidence = (targets[t].text.empty() ? "the signature made in OLD matches once in NEW, "
                                            : "the text matches once in NEW, ") +
                   evidence;
      continue;
    }
    p.verdict = Verdict::moved;
    p.evidence = evidence;
    if (!still.empty() && !(still.size() == 1 && still[0] == place))
      p.evidence += "; the old signature matches " + places(still) + " in NEW";
    to_make_new.push_back(place);
    make_new_for.push_back(t);
    shared_for.push_back(shared_code(match.evidence[static_cast<std::size_t>(i)]));
  }
  const std::vector<Made> new_made = make_signatures(new_, to_make_new, max_bytes_);
  for (std::size_t m = 0; m < make_new_for.size(); ++m) {
    Ported& p = out[make_new_for[m]];
    if (new_made[m].made) {
      p.signature = new_made[m].text;
      continue;
    }
    p.evidence += "; no signature: " + new_made[m].why_not;
    // No signature because its code is elsewhere too, and only its slot or
    // neighbours said it is this one: the place is no more certain than that.
    if (shared_for[m] && !identical_) {
      p.verdict = Verdict::ambiguous;
      p.evidence += "; its code is another function's too, and no caller or text says which";
      p.new_offsets.clear();
      continue;
    }
    p.verdict = Verdict::cannot_make;
  }
  // Each place in NEW answers for one target: targets of different places in
  // OLD that land on one (the plugin would hook one entry twice) are ambiguous.
  std::map<std::uint64_t, std::vector<std::size_t>> claims;
  for (std::size_t t = 0; t < out.size(); ++t) {
    const Ported& p = out[t];
    const bool placed = p.verdict == Verdict::unchanged || p.verdict == Verdict::moved ||
                        p.verdict == Verdict::cannot_make;
    if (placed && p.new_offsets.size() == 1) claims[p.new_offsets[0]].push_back(t);
  }
  for (const auto& claim : claims) {
    const std::vector<std::size_t>& by = claim.second;
    const bool one_old_place = std::all_of(by.begin(), by.end(), [&](std::size_t t) {
      return out[t].old_offsets == out[by.front()].old_offsets;
    });
    if (by.size() < 2 || one_old_place) continue;
    for (std::size_t t : by) {
      out[t].verdict = Verdict::ambiguous;
      out[t].signature.clear();
      out[t].evidence += "; but +" + hex(claim.first) + " is the place found for " +
                         std::to_string(by.size() - 1) + " other target(s) too";
    }
  }
  return out;
}

}  // namespace sigmake
