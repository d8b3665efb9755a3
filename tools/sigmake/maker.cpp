#include "maker.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

namespace sigmake {
namespace {

std::string hex(std::uint64_t v) {
  return pe::offset_text(v);
}

// The longest signature that could be made at a target, with the places
// where it may end; built before any search.
struct Draft {
  Made made;
  scan::BytePattern full;
  std::vector<std::size_t> boundaries;  ///< ascending lengths at which it may end
  std::string stop;                     ///< why it cannot grow past its end
  bool function_end = false;            ///< it stops at the function's end
};

Draft draft(const ImageModel& model, std::uint64_t target, std::size_t max_bytes) {
  Draft d;
  d.made.target = target;
  const pe::Image& image = model.image();
  const std::uint64_t run_end = model.run_end(target);
  if (run_end == 0) {
    d.stop = "+" + hex(target) + " lies where start-up does not search (no readable section)";
    return d;
  }
  const std::uint64_t limit = std::min<std::uint64_t>(run_end - target, max_bytes);
  if (!pe::executable_at(image, target)) {
    d.made.data = true;
    const std::uint8_t* text = image.bytes.data() + target;
    std::size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    if (n == limit) {
      d.stop = "no text ends within " + std::to_string(limit) + " bytes of +" + hex(target);
      return d;
    }
    if (n == 0) {
      d.stop = "+" + hex(target) + " holds no text (a NUL byte)";
      return d;
    }
    for (std::size_t i = 0; i < n; ++i) d.full.push_back({false, text[i]});
    d.boundaries.push_back(n);
    d.stop = "the text";
    return d;
  }
  const pe::Function* f = model.function_holding(target);
  const std::uint64_t f_begin = f ? f->begin : target;
  const std::uint64_t f_end = f ? f->end : 0;
  std::uint64_t at = target;
  for (;;) {
    if (f_end != 0 && at >= f_end) {
      d.function_end = true;
      d.stop = "the function is " + std::to_string(f_end - target) + " bytes long";
      return d;
    }
    MaskedInstruction m;
    if (!decode_masked(model.mask_context(), at, f_begin, f_end, m)) {
      d.stop = "the code at +" + hex(at) + " does not decode";
      return d;
    }
    if (at + m.insn.length - target > limit) {
      d.stop = limit < max_bytes ? "the readable section ends at +" + hex(run_end)
                                 : "no longer signature than " + std::to_string(max_bytes) +
                                       " bytes is made (--max)";
      return d;
    }
    for (unsigned i = 0; i < m.insn.length; ++i)
      d.full.push_back({(m.wildcards >> i & 1u) != 0, image.bytes[at + i]});
    at += m.insn.length;
    d.boundaries.push_back(d.full.size());
  }
}

std::size_t fixed_count(const scan::BytePattern& p, std::size_t n) {
  std::size_t fixed = 0;
  for (std::size_t i = 0; i < n; ++i) fixed += p[i].wildcard ? 0 : 1;
  return fixed;
}

void finish(Draft& d, std::size_t length, std::size_t boundary_index) {
  d.made.made = true;
  d.made.pattern.assign(d.full.begin(), d.full.begin() + static_cast<std::ptrdiff_t>(length));
  d.made.text = format_pattern(d.made.pattern);
  d.made.instructions = d.made.data ? 0 : boundary_index + 1;
}

void fail(Draft& d, std::uint64_t other) {
  const std::size_t n = d.full.size();
  if (d.made.data) {
    d.made.why_not = "the text also occurs at +" + hex(other);
  } else if (n == 0) {
    d.made.why_not = d.stop;
  } else if (d.function_end) {
    d.made.why_not = d.stop + "; all of it also occurs at +" + hex(other);
  } else {
    d.made.why_not =
        d.stop + "; its first " + std::to_string(n) + " bytes also occur at +" + hex(other);
  }
}

// The matches of one seed by their bytes after it, for each length and each
// choice of fixed bytes asked (bit j: the byte j past the seed): the matches
// a draft keeps at its next boundary (one look-up, where comparing them all
// costs as many matches as the seed has, for each of the drafts that share
// it).
using ByNextBytes = std::map<std::pair<std::size_t, std::uint32_t>,
                             std::unordered_map<std::string, std::vector<std::size_t>>>;

// The shortest boundary from `seed_boundary` on at which only the target
// matches, given the matches of the prefix up to `seed_boundary` (the target
// among them, ascending) and how many bytes of its readable run each has
// left; `d` failed and -1 when none. At `seed_boundary` itself, a shorter
// prefix may be unique too: the caller asks (for many drafts at once).
long refine(const ImageModel& model, Draft& d, std::size_t seed_boundary,
            const std::vector<std::uint64_t>& matches, const std::vector<std::uint64_t>& rooms,
            ByNextBytes& by_next) {
  const std::uint64_t target = d.made.target;
  const std::uint8_t* bytes = model.image().bytes.data();
  if (matches.size() == 1) return static_cast<long>(seed_boundary);
  std::size_t checked = d.boundaries[seed_boundary];
  std::size_t b = seed_boundary + 1;
  std::vector<std::size_t> candidates;
  if (b < d.boundaries.size() && d.boundaries[b] - checked <= 32) {  // one instruction
    const std::size_t length = d.boundaries[b];
    std::uint32_t fixed = 0;
    std::string mine;
    for (std::size_t i = checked; i < length; ++i) {
      if (d.full[i].wildcard) continue;
      fixed |= 1u << (i - checked);
      mine.push_back(static_cast<char>(d.full[i].value));
    }
    const auto [split, added] = by_next.try_emplace({length, fixed});
    if (added) {
      for (std::size_t k = 0; k < matches.size(); ++k) {
        if (rooms[k] < length) continue;  // too near its run's end: gone at this boundary
        std::string theirs;
        for (std::size_t i = checked; i < length; ++i)
          if ((fixed >> (i - checked) & 1u) != 0)
            theirs.push_back(static_cast<char>(bytes[matches[k] + i]));
        split->second[theirs].push_back(k);
      }
    }
    candidates = split->second[mine];
    checked = length;
    if (candidates.size() == 1) return static_cast<long>(b);
    ++b;
  } else {
    candidates.resize(matches.size());
    for (std::size_t k = 0; k < candidates.size(); ++k) candidates[k] = k;
  }
  for (; b < d.boundaries.size(); ++b) {
    const std::size_t length = d.boundaries[b];
    std::erase_if(candidates, [&](std::size_t k) {
      const std::uint64_t at = matches[k];
      if (at == target) return false;
      if (rooms[k] < length) return true;
      for (std::size_t i = checked; i < length; ++i) {
        if (!d.full[i].wildcard && bytes[at + i] != d.full[i].value) return true;
      }
      return false;
    });
    checked = length;
    if (candidates.size() == 1) return static_cast<long>(b);
  }
  const std::uint64_t first = matches[candidates[0]];
  fail(d, first != target ? first : matches[candidates[1]]);
  return -1;
}

// The matches of each pattern, at most `limit`: one pass over the image for
// many, a plain search for a few.
std::vector<std::vector<std::uint64_t>> find_each(const ImageModel& model,
                                                  const std::vector<scan::BytePattern>& patterns,
                                                  std::size_t limit) {
  if (patterns.size() > 4) return model.find_all_many(patterns, limit);
  std::vector<std::vector<std::uint64_t>> out;
  for (const scan::BytePattern& p : patterns) out.push_back(model.find_all(p, limit));
  return out;
}

// A seed kept more than this many matches stands for code repeated all over
// the image (padding, zeros): its matches are not kept, and the signature is
// sought by whether each longer prefix is unique instead. Far above what a
// real function's seed matches.
constexpr std::size_t kSeedMatches = std::size_t{1} << 20;

// What makes two drafts the same search: their bytes and where they may end.
std::string draft_key(const Draft& d) {
  std::string key = format_pattern(d.full);
  for (std::size_t b : d.boundaries) key += "/" + std::to_string(b);
  return key;
}

// Where a crowded seed's draft first matches once (past the last boundary
// when never), and a match other than the target's when it never does.
// Drafts of equal bytes (a run of zeros) share it.
struct Crowded {
  std::size_t boundary = 0;
  std::uint64_t other = 0;
};
using CrowdedCache = std::map<std::string, Crowded>;

// For a seed of kSeedMatches matches or more: the shortest unique prefix.
// Uniqueness only grows with the prefix, so the whole draft is asked first
// (not unique: nothing shorter is either) and a binary search finds the
// rest; each question stops at a second match, so no prefix is counted to a
// million matches (a run of zeros would make that minutes of work).
void refine_crowded(const ImageModel& model, Draft& d, std::size_t seed, CrowdedCache& cache) {
  auto prefix = [&](std::size_t b) {
    return scan::BytePattern(d.full.begin(),
                             d.full.begin() + static_cast<std::ptrdiff_t>(d.boundaries[b]));
  };
  const std::uint64_t target = d.made.target;
  const auto other_than_target = [&](const std::vector<std::uint64_t>& m) {
    return m[0] != target ? m[0] : m[1];
  };
  const auto [it, added] = cache.emplace(draft_key(d), Crowded{});
  Crowded& c = it->second;
  if (added) {
    const std::vector<std::uint64_t> whole = model.find_all(d.full, 2);
    if (whole.size() > 1) {
      c.boundary = d.boundaries.size();
      c.other = other_than_target(whole);
    } else {
      std::size_t low = seed + 1, high = d.boundaries.size() - 1;
      while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (model.find_all(prefix(middle), 2).size() < 2) {
          high = middle;
        } else {
          low = middle + 1;
        }
      }
      c.boundary = low;
    }
  }
  if (c.boundary == d.boundaries.size()) {
    fail(d, c.other);
    return;
  }
  finish(d, d.boundaries[c.boundary], c.boundary);
}

// The first boundary of at least four elements (the search's seed), or the last.
std::size_t seed_boundary(const Draft& d) {
  for (std::size_t b = 0; b < d.boundaries.size(); ++b) {
    if (d.boundaries[b] >= 4 && fixed_count(d.full, d.boundaries[b]) > 0) return b;
  }
  return d.boundaries.size() - 1;
}

}  // namespace

std::size_t wildcard_count(const scan::BytePattern& pattern) {
  return pattern.size() - fixed_count(pattern, pattern.size());
}

std::vector<Made> make_signatures(const ImageModel& model,
                                  const std::vector<std::uint64_t>& targets,
                                  std::size_t max_bytes) {
  std::vector<Draft> drafts;
  drafts.reserve(targets.size());
  std::vector<scan::BytePattern> seeds;
  std::vector<std::size_t> seeded;  // draft index of each seed
  for (std::uint64_t t : targets) {
    drafts.push_back(draft(model, t, max_bytes));
    Draft& d = drafts.back();
    if (d.boundaries.empty() || fixed_count(d.full, d.full.size()) == 0) {
      d.made.why_not = d.stop.empty() ? "no fixed byte to search for" : d.stop;
      if (!d.boundaries.empty()) d.made.why_not += "; every byte of it moves";
      continue;
    }
    const std::size_t b = seed_boundary(d);
    seeds.emplace_back(d.full.begin(),
                       d.full.begin() + static_cast<std::ptrdiff_t>(d.boundaries[b]));
    seeded.push_back(drafts.size() - 1);
  }
  // Targets of equal code share one seed, searched once.
  std::map<std::string, std::size_t> unique_of;
  std::vector<scan::BytePattern> unique;
  std::vector<std::size_t> seed_of(seeds.size());
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const auto [it, added] = unique_of.emplace(format_pattern(seeds[i]), unique.size());
    if (added) unique.push_back(seeds[i]);
    seed_of[i] = it->second;
  }
  const std::vector<std::vector<std::uint64_t>> found = find_each(model, unique, kSeedMatches);
  // What each match has left of its run: the longest a signature there can be.
  std::vector<std::vector<std::uint64_t>> rooms(found.size());
  for (std::size_t u = 0; u < found.size(); ++u) {
    if (found[u].size() >= kSeedMatches) continue;
    for (std::uint64_t at : found[u]) rooms[u].push_back(model.run_end(at) - at);
  }
  // Targets whose drafts are equal bytes (equal functions) match each
  // other's: none of them is unique, and one look at who else matches all
  // of it answers for every one of them, where refining each would cost the
  // square of their number.
  std::map<std::string, std::vector<std::size_t>> equal;
  for (std::size_t i = 0; i < seeded.size(); ++i) equal[draft_key(drafts[seeded[i]])].push_back(i);
  CrowdedCache crowded;
  std::vector<ByNextBytes> by_next(found.size());
  // Drafts unique at their seed, and the shorter prefixes to ask about.
  std::vector<std::size_t> unique_at_seed;
  std::vector<scan::BytePattern> prefixes;
  std::vector<std::pair<std::size_t, std::size_t>> prefix_of;  // draft, boundary
  for (const auto& [key, group] : equal) {
    const std::vector<std::uint64_t>& matches = found[seed_of[group[0]]];
    // (Several names of one place are one target.)
    std::set<std::uint64_t> places;
    for (std::size_t i : group) places.insert(drafts[seeded[i]].made.target);
    if (places.size() > 1 && matches.size() < kSeedMatches) {
      const Draft& first = drafts[seeded[group[0]]];
      std::vector<std::uint64_t> all;  // the first two: all a draft's failure names
      for (std::size_t k = 0; k < matches.size() && all.size() < 2; ++k)
        if (model.matches_at(first.full, matches[k])) all.push_back(matches[k]);
      for (std::size_t i : group) {
        Draft& d = drafts[seeded[i]];
        fail(d, all[0] != d.made.target ? all[0] : all[1]);
      }
      continue;
    }
    for (std::size_t i : group) {
      Draft& d = drafts[seeded[i]];
      if (matches.size() >= kSeedMatches) {
        refine_crowded(model, d, seed_boundary(d), crowded);
        continue;
      }
      const std::size_t seed = seed_boundary(d);
      const long b =
          refine(model, d, seed, matches, rooms[seed_of[group[0]]], by_next[seed_of[group[0]]]);
      if (b < 0) continue;
      if (static_cast<std::size_t>(b) != seed) {
        finish(d, d.boundaries[static_cast<std::size_t>(b)], static_cast<std::size_t>(b));
        continue;
      }
      unique_at_seed.push_back(seeded[i]);
      for (std::size_t s = 0; s < seed; ++s) {
        scan::BytePattern prefix(d.full.begin(),
                                 d.full.begin() + static_cast<std::ptrdiff_t>(d.boundaries[s]));
        if (fixed_count(prefix, prefix.size()) == 0) continue;
        prefixes.push_back(std::move(prefix));
        prefix_of.emplace_back(seeded[i], s);
      }
    }
  }
  // Unique at its seed: the shortest prefix unique too.
  const std::vector<std::vector<std::uint64_t>> prefix_found = find_each(model, prefixes, 2);
  std::map<std::size_t, std::size_t> shortest;  // draft, boundary
  for (std::size_t k = prefix_found.size(); k-- > 0;)
    if (prefix_found[k].size() == 1) shortest[prefix_of[k].first] = prefix_of[k].second;
  for (std::size_t i : unique_at_seed) {
    Draft& d = drafts[i];
    const auto it = shortest.find(i);
    const std::size_t b = it != shortest.end() ? it->second : seed_boundary(d);
    finish(d, d.boundaries[b], b);
  }
  std::vector<Made> out;
  out.reserve(drafts.size());
  for (Draft& d : drafts) out.push_back(std::move(d.made));
  return out;
}

Made make_signature(const ImageModel& model, std::uint64_t target, std::size_t max_bytes) {
  return std::move(make_signatures(model, {target}, max_bytes).front());
}

}  // namespace sigmake
