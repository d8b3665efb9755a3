#include "porter.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace sigmake {
namespace {

std::string hex(std::uint64_t v) {
  return pe::offset_text(v);
}

std::string places(const std::vector<std::uint64_t>& offsets) {
  std::string r;
  for (std::uint64_t o : offsets) r += (r.empty() ? "+" : ", +") + hex(o);
  return r;
}

// What a function's calls and references name, in terms that do not move:
// an anchored callee by its old offset, a referenced text by its characters.
struct Token {
  bool known = false;
  std::uint64_t callee = 0;
  std::string text;
};

}  // namespace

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
  return "not-found";
}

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
      new_index_(new_model),
      anchors_(find_anchors(old_index_, new_index_)) {}

namespace {

constexpr std::uint64_t kUnsure = ~std::uint64_t{0};

struct Finding {
  std::vector<std::uint64_t> places;  ///< one: certain; several: ambiguous; none: nothing
  std::string evidence;
};

std::vector<Token> tokens(const FunctionIndex& index, std::uint32_t i, const Anchors& anchors,
                          bool is_new) {
  const FunctionShape& s = index.shapes()[i];
  std::vector<Token> out;
  for (const auto& call : s.calls) {
    Token t;
    const auto& map = is_new ? anchors.new_to_old : anchors.old_to_new;
    if (is_new) {
      const auto it = map.find(call.second);
      if (it != map.end()) t = {true, it->second, {}};
    } else if (map.count(call.second) != 0) {
      t = {true, call.second, {}};
    }
    out.push_back(t);
  }
  for (std::uint64_t ref : s.data_refs) {
    Token t;
    std::string text = text_at(index.model().image(), ref);
    if (!text.empty()) t = {true, 0, std::move(text)};
    out.push_back(t);
  }
  return out;
}

// Agree where both are known; `known` counts the places where they do.
bool agree(const std::vector<Token>& a, const std::vector<Token>& b, std::size_t& known) {
  if (a.size() != b.size()) return false;
  known = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!a[k].known || !b[k].known) continue;
    if (a[k].callee != b[k].callee || a[k].text != b[k].text) return false;
    ++known;
  }
  return true;
}

// The function comparison: equal code in NEW, made certain by uniqueness in
// both builds, or by what the candidates call and reference.
Finding compare_function(const FunctionIndex& old_index, const FunctionIndex& new_index,
                         const Anchors& anchors, std::uint64_t target) {
  Finding f;
  const long i = old_index.at(target);
  if (i < 0 || !old_index.shapes()[static_cast<std::size_t>(i)].decoded) return f;
  const auto oi = static_cast<std::uint32_t>(i);
  const FunctionShape& shape = old_index.shapes()[oi];
  std::vector<std::uint32_t> twins, candidates;
  for (std::uint32_t k : old_index.with_hash(shape.hash))
    if (same_code(old_index, oi, old_index, k)) twins.push_back(k);
  for (std::uint32_t k : new_index.with_hash(shape.hash))
    if (same_code(old_index, oi, new_index, k)) candidates.push_back(k);
  if (candidates.empty()) return f;
  const std::string what = "the whole function (" + std::to_string(shape.instructions) +
                           " instructions, " + std::to_string(shape.end - shape.begin) +
                           " bytes) compared with moving bytes masked";
  if (twins.size() == 1 && candidates.size() == 1) {
    f.places = {new_index.shapes()[candidates[0]].begin};
    f.evidence = what + ": the only such function in both builds";
    return f;
  }
  // Equal code elsewhere too: what each calls and references must single it out.
  const std::vector<Token> mine = tokens(old_index, oi, anchors, false);
  std::size_t known = 0, evidence = 0;
  std::size_t old_left = 0;
  for (std::uint32_t k : twins) {
    if (k == oi) continue;
    if (agree(mine, tokens(old_index, k, anchors, false), known)) ++old_left;
  }
  std::vector<std::uint64_t> left;
  for (std::uint32_t k : candidates) {
    if (!agree(mine, tokens(new_index, k, anchors, true), known)) continue;
    left.push_back(new_index.shapes()[k].begin);
    evidence = std::max(evidence, known);
  }
  if (old_left == 0 && left.size() == 1 && evidence > 0) {
    f.places = left;
    f.evidence = what + " and its " + std::to_string(evidence) +
                 " callees and referenced texts: the only one of " +
                 std::to_string(candidates.size()) + " equal functions that agrees";
    return f;
  }
  for (std::uint32_t k : candidates) f.places.push_back(new_index.shapes()[k].begin);
  if (candidates.size() == 1) {
    // Its twin in OLD may be the one that stayed.
    f.places.push_back(kUnsure);
    f.evidence = what + ": it has " + std::to_string(twins.size() - 1) +
                 " equal twin(s) in OLD, so the one in NEW may be either's";
    return f;
  }
  f.evidence = what + ": " + std::to_string(candidates.size()) + " equal in NEW, " +
               std::to_string(twins.size()) + " in OLD, nothing tells them apart";
  return f;
}

// The callers: functions certainly the same in both builds that call the
// target at the same instruction; in NEW their call goes to the new place.
Finding follow_callers(const FunctionIndex& old_index, const FunctionIndex& new_index,
                       const Anchors& anchors, std::uint64_t target) {
  Finding f;
  std::set<std::uint64_t> seen;
  std::size_t callers = 0;
  for (const auto& [function, instruction] : old_index.callers(target)) {
    const auto a = anchors.old_to_new.find(old_index.shapes()[function].begin);
    if (a == anchors.old_to_new.end()) continue;
    const long j = new_index.at(a->second);
    std::uint64_t to = 0;
    if (j < 0 || !call_target(new_index, static_cast<std::uint32_t>(j), instruction, to)) continue;
    if (!pe::executable_at(new_index.model().image(), to)) continue;
    seen.insert(to);
    ++callers;
  }
  f.places.assign(seen.begin(), seen.end());
  if (f.places.size() == 1) {
    f.evidence = "its " + std::to_string(callers) +
                 " call site(s) in functions found unchanged in NEW (whole-function comparison) "
                 "call it there";
  } else if (f.places.size() > 1) {
    f.evidence = "its callers, found unchanged in NEW, call " + std::to_string(f.places.size()) +
                 " different places";
  }
  return f;
}

// Texts it references that no other function references, in either build.
Finding unique_texts(const FunctionIndex& old_index, const FunctionIndex& new_index,
                     std::uint64_t target) {
  Finding f;
  const long i = old_index.at(target);
  if (i < 0) return f;
  std::set<std::uint64_t> seen;
  std::string named;
  for (std::uint64_t ref : old_index.shapes()[static_cast<std::size_t>(i)].data_refs) {
    const std::string text = text_at(old_index.model().image(), ref);
    if (text.empty()) continue;
    const auto& olds = old_index.referencing(text);
    const auto& news = new_index.referencing(text);
    if (olds.size() != 1 || news.size() != 1) continue;
    seen.insert(new_index.shapes()[news[0]].begin);
    if (named.empty()) named = text.size() > 40 ? text.substr(0, 37) + "..." : text;
  }
  f.places.assign(seen.begin(), seen.end());
  if (!f.places.empty())
    f.evidence = "the only function referencing \"" + named + "\" in both builds";
  return f;
}

// Functions certainly the same in both builds that only it calls.
Finding unique_callees(const FunctionIndex& old_index, const FunctionIndex& new_index,
                       const Anchors& anchors, std::uint64_t target) {
  Finding f;
  const long i = old_index.at(target);
  if (i < 0) return f;
  std::set<std::uint64_t> seen, callees;
  for (const auto& call : old_index.shapes()[static_cast<std::size_t>(i)].calls) {
    const auto a = anchors.old_to_new.find(call.second);
    if (a == anchors.old_to_new.end()) continue;
    const std::vector<std::uint32_t> olds = old_index.calling(call.second);
    const std::vector<std::uint32_t> news = new_index.calling(a->second);
    if (olds.size() != 1 || news.size() != 1) continue;
    seen.insert(new_index.shapes()[news[0]].begin);
    callees.insert(call.second);
  }
  f.places.assign(seen.begin(), seen.end());
  if (!f.places.empty())
    f.evidence = "the only caller of " + std::to_string(callees.size()) +
                 " function(s) found unchanged in NEW";
  return f;
}

// Its place in the layout: between the same two functions certainly the same
// in both builds, with as many functions between them.
Finding layout_slot(const FunctionIndex& old_index, const FunctionIndex& new_index,
                    const Anchors& anchors, std::uint64_t target) {
  constexpr long kReach = 8;
  Finding f;
  const long i = old_index.at(target);
  if (i < 0) return f;
  const auto& shapes = old_index.shapes();
  const long count = static_cast<long>(shapes.size());
  auto anchored = [&](long k, long& j) {
    const auto a = anchors.old_to_new.find(shapes[static_cast<std::size_t>(k)].begin);
    if (a == anchors.old_to_new.end()) return false;
    j = new_index.at(a->second);
    return j >= 0;
  };
  long before = -1, after = -1, new_before = -1, new_after = -1;
  for (long k = i - 1; k >= 0 && k >= i - kReach && before < 0; --k)
    if (anchored(k, new_before)) before = k;
  for (long k = i + 1; k < count && k <= i + kReach && after < 0; ++k)
    if (anchored(k, new_after)) after = k;
  if (before < 0 || after < 0 || new_after - new_before != after - before) return f;
  f.places = {new_index.shapes()[static_cast<std::size_t>(new_before + (i - before))].begin};
  f.evidence = "its place between two functions found unchanged in NEW";
  return f;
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

  std::vector<std::uint64_t> to_make_new;
  std::vector<std::size_t> make_new_for;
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
    if (p.old_offsets.empty()) {
      // Nothing in OLD (a key text start-up expects only after a run): as it was.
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
    // Code: a signature that still matches once says where to look; only the
    // function itself, its callers, or what only it references or calls make
    // a place certain, and they must not disagree.
    // The function and its callers can find it; what only it references or
    // calls, and its place between unchanged neighbours, can only confirm a
    // signature's match.
    const Finding sources[] = {
        compare_function(old_index_, new_index_, anchors_, old_at),
        follow_callers(old_index_, new_index_, anchors_, old_at),
        unique_texts(old_index_, new_index_, old_at),
        unique_callees(old_index_, new_index_, anchors_, old_at),
        layout_slot(old_index_, new_index_, anchors_, old_at),
    };
    constexpr std::size_t kFinders = 2;
    std::set<std::uint64_t> found_by, confirmed_by, others;
    std::string found_evidence, confirmed_evidence;
    for (std::size_t k = 0; k < std::size(sources); ++k) {
      const Finding& f = sources[k];
      if (f.places.size() == 1) {
        (k < kFinders ? found_by : confirmed_by).insert(f.places[0]);
        std::string& e = k < kFinders ? found_evidence : confirmed_evidence;
        if (e.empty()) e = f.evidence;
        continue;
      }
      // A source that saw several equal places (or one it cannot be sure of).
      for (std::uint64_t at : f.places)
        if (at != kUnsure) others.insert(at);
    }
    std::optional<std::uint64_t> hint;
    std::string hint_evidence;
    if (here.size() == 1) {
      hint = here[0];
      hint_evidence = targets[t].text.empty() ? "the signature made in OLD matches once in NEW"
                                              : "the text matches once in NEW";
    } else if (made_here.size() == 1) {
      hint = made_here[0];
      hint_evidence = "the signature made for it in OLD (" +
                      std::to_string(made_old[t]->pattern.size()) + " bytes) matches once in NEW";
    }
    std::set<std::uint64_t> claims = found_by;
    claims.insert(confirmed_by.begin(), confirmed_by.end());
    claims.insert(others.begin(), others.end());
    if (hint) claims.insert(*hint);
    std::optional<std::uint64_t> certain;
    std::string evidence;
    if (found_by.size() == 1 && claims.size() == 1) {
      certain = *found_by.begin();
      evidence =
          hint ? hint_evidence + ", confirmed by " + found_evidence : "found by " + found_evidence;
    } else if (found_by.empty() && hint && confirmed_by.size() == 1 && claims.size() == 1) {
      certain = hint;
      evidence = hint_evidence + ", confirmed by " + confirmed_evidence;
    }
    if (!certain) {
      p.verdict = claims.size() > 1 ? Verdict::ambiguous : Verdict::not_found;
      if (claims.size() > 1) p.new_offsets.assign(claims.begin(), claims.end());
      p.evidence =
          claims.size() > 1 ? "the evidence points at several places"
          : hint            ? hint_evidence + " (+" + hex(*hint) +
                       "), but neither its function, its callers, its neighbours nor what only "
                       "it references or calls confirm it"
                 : "its signature, its whole function and its callers find nothing "
                   "certain in NEW";
      continue;
    }
    const std::uint64_t place = *certain;
    p.new_offsets = {place};
    if (old_index_.address_taken(old_at) != new_index_.address_taken(place)) {
      p.verdict = Verdict::not_found;
      p.new_offsets.clear();
      p.evidence = evidence + "; but its address is taken in one build only (+" + hex(place) +
                   " may be another function of the same code)";
      continue;
    }
    if (targets[t].other_names > 0) {
      p.verdict = Verdict::ambiguous;
      p.evidence = evidence + "; but OLD has " + std::to_string(targets[t].other_names) +
                   " other name(s) for this code, which NEW may keep apart";
      continue;
    }
    if (here.size() == 1) {
      p.verdict = Verdict::unchanged;
      p.signature = format_pattern(texts[t]);
      p.evidence = evidence;
      continue;
    }
    p.verdict = Verdict::moved;
    p.evidence = evidence;
    to_make_new.push_back(place);
    make_new_for.push_back(t);
  }
  const std::vector<Made> new_made = make_signatures(new_, to_make_new, max_bytes_);
  for (std::size_t m = 0; m < make_new_for.size(); ++m) {
    Ported& p = out[make_new_for[m]];
    if (new_made[m].made) {
      p.signature = new_made[m].text;
      continue;
    }
    p.verdict = Verdict::cannot_make;
    p.evidence += "; no signature: " + new_made[m].why_not;
  }
  return out;
}

}  // namespace sigmake
