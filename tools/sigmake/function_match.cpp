#include "function_match.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

namespace sigmake {
namespace {

constexpr long kReach = 8;                // layout neighbours looked at on each side
constexpr std::size_t kFanOut = 32;       // a relation wider than this proposes no candidates
constexpr std::uint32_t kRounds = 64;     // propagation stops here even if it still grows
constexpr std::uint32_t kLikeSize = 4;    // sizes within a quarter of the larger are alike
constexpr std::uint32_t kPasses = 2;      // propagation and re-judging: once more after drops
constexpr long kTouch = 1024;             // layout neighbours looked at again after a new pair
constexpr std::size_t kCommon = 32;       // call sites of a helper that any caller may inline
constexpr std::size_t kWidelyCalled = 4;  // fewer calls of a callee never read as dropped widely
constexpr std::size_t kWordChars = 8;     // a shorter text found elsewhere refuses nothing
constexpr std::uint32_t kWrapperBytes = kSmallFunctionBytes;  // a caller this small may wrap
constexpr std::size_t kWrapperCalls = 2;                      // ... making no more calls
constexpr int kThunkHops = 4;               // jumps followed from a thunk to what it stands for
constexpr std::uint32_t kFamilyReach = 4;   // members this near a loose one are refused with it
constexpr std::uint32_t kTableSlots = 256;  // pointers of one table read at most
constexpr std::size_t kRunCallers = 128;    // callers of a callee looked through for a run's

// One pointer of a table: to a function's start, or to a text.
struct Slot {
  std::int32_t fn = -1;
  std::uint32_t text = 0;  ///< its index in Graph::texts; 0: none
};

// One build's call graph in function indexes, and the texts only one function references.
struct Graph {
  const FunctionIndex* index;
  std::vector<std::vector<std::int32_t>> slots;  ///< per function, per call: the callee or -1
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> callers;  ///< (caller, slot)
  std::vector<std::vector<std::string>> unique_texts;
  /// Per function: the one a thunk (a function that is one jump to another,
  /// as linkers make) stands for; itself when it is none.
  std::vector<std::int32_t> reaches;
  /// Per function: what its calls reach, straight or through a thunk, ascending.
  std::vector<std::vector<std::int32_t>> reached;
  /// Data that code references (a class's table of virtual methods, its
  /// record): per datum, the functions referencing it, each once.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> data_users;
  /// Per function: the places of the image holding a relocated pointer to its start.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> pointed_from;
  /// Per text: the places holding a relocated pointer to it.
  std::unordered_map<std::string, std::vector<std::uint32_t>> text_from;
  /// The texts relocated pointers point to (the first one none), and what
  /// each pointer of `fixed` points to.
  std::vector<std::string> texts{std::string()};
  std::vector<Slot> pointees;
  const std::vector<std::uint32_t>* fixed = nullptr;

  explicit Graph(const FunctionIndex& ix) : index(&ix) {
    const auto& shapes = ix.shapes();
    slots.resize(shapes.size());
    callers.resize(shapes.size());
    unique_texts.resize(shapes.size());
    reaches.resize(shapes.size());
    for (std::uint32_t i = 0; i < shapes.size(); ++i) {
      const FunctionShape& s = shapes[i];
      for (std::uint32_t k = 0; k < s.calls.size(); ++k) {
        const long fn = ix.at(s.calls[k].second);
        slots[i].push_back(static_cast<std::int32_t>(fn));
        if (fn >= 0) callers[static_cast<std::size_t>(fn)].emplace_back(i, k);
      }
      for (std::uint64_t ref : s.data_refs) {
        std::string text = text_at(ix.model().image(), ref);
        if (text.empty() || ix.referencing(text).size() != 1) continue;
        auto& mine = unique_texts[i];
        if (std::find(mine.begin(), mine.end(), text) == mine.end())
          mine.push_back(std::move(text));
      }
    }
    for (std::uint32_t i = 0; i < shapes.size(); ++i)
      reaches[i] = through_thunks(static_cast<std::int32_t>(i));
    reached.resize(shapes.size());
    for (std::uint32_t i = 0; i < shapes.size(); ++i) {
      for (std::int32_t y : slots[i]) {
        if (y < 0) continue;
        reached[i].push_back(y);
        reached[i].push_back(reaches[static_cast<std::size_t>(y)]);
      }
      std::sort(reached[i].begin(), reached[i].end());
      reached[i].erase(std::unique(reached[i].begin(), reached[i].end()), reached[i].end());
    }
    const std::vector<std::uint32_t>* fixups = ix.model().mask_context().fixups;
    if (fixups == nullptr) return;
    fixed = fixups;
    const pe::Image& image = ix.model().image();
    std::unordered_map<std::string, std::uint32_t> known;
    pointees.resize(fixups->size());
    for (std::size_t k = 0; k < fixups->size(); ++k) {
      const std::uint32_t place = (*fixups)[k];
      std::uint64_t to = 0;
      if (!pe::pointer_at(image, place, to)) continue;
      Slot& slot = pointees[k];
      slot.fn = static_cast<std::int32_t>(ix.at(to));
      if (slot.fn >= 0) {
        pointed_from[static_cast<std::uint32_t>(slot.fn)].push_back(place);
        continue;
      }
      std::string text = text_at(image, to);
      if (text.empty()) continue;
      const auto [it, added] = known.emplace(text, static_cast<std::uint32_t>(texts.size()));
      if (added) texts.push_back(text);
      slot.text = it->second;
      text_from[std::move(text)].push_back(place);
    }
    for (std::uint32_t i = 0; i < shapes.size(); ++i)
      for (std::uint64_t ref : shapes[i].data_refs) {
        auto& users = data_users[ref];
        if (users.empty() || users.back() != i) users.push_back(i);
      }
  }
  static bool is_slot(const Slot& slot) { return slot.fn >= 0 || slot.text != 0; }
  /// What a relocated pointer at `place` points to: a function's start or a
  /// text; neither when it is none.
  Slot pointee(std::uint64_t place) const {
    const std::size_t k = fixup_at(place);
    return k == kNone ? Slot{} : pointees[k];
  }
  static constexpr std::size_t kNone = ~std::size_t{0};
  /// The index in `fixed` of the pointer at `place`, or kNone.
  std::size_t fixup_at(std::uint64_t place) const {
    if (fixed == nullptr) return kNone;
    const auto it = first_fixup_from(index->model().mask_context(), place);
    return it == fixed->end() || *it != place ? kNone
                                              : static_cast<std::size_t>(it - fixed->begin());
  }
  /// The table at `at`: the pointers to function starts and texts from
  /// there on, up to the first other datum.
  std::vector<Slot> table(std::uint64_t at) const {
    std::vector<Slot> out;
    for (std::size_t k = fixup_at(at); k != kNone && k < fixed->size() && (*fixed)[k] == at &&
                                       is_slot(pointees[k]) && out.size() < kTableSlots;
         ++k, at += 8)
      out.push_back(pointees[k]);
    return out;
  }
  // What the thunk `fn` jumps to, through at most kThunkHops thunks.
  std::int32_t through_thunks(std::int32_t fn) const {
    for (int hop = 0; hop < kThunkHops; ++hop) {
      const FunctionShape& s = index->shapes()[static_cast<std::size_t>(fn)];
      if (!s.decoded || s.instructions != 1 || s.calls.size() != 1) break;
      const long to = index->at(s.calls[0].second);
      if (to < 0 || to == fn) break;
      fn = static_cast<std::int32_t>(to);
    }
    return fn;
  }
  std::uint32_t bytes(std::uint32_t i) const {
    return index->shapes()[i].end - index->shapes()[i].begin;
  }
};

// One direction of the matching: from build a to build b.
struct Side {
  const Graph& a;
  const Graph& b;
  std::vector<std::int32_t>& a2b;
  std::vector<std::int32_t>& b2a;
  std::vector<std::uint8_t>& exact_a;         ///< matched with equal code
  const std::vector<std::int32_t>& unique_a;  ///< unique_equal of each function of a, or -1
  const std::vector<std::int32_t>& unique_b;
  /// Comparisons of equal hashes already made, keyed (old << 32 | new).
  std::unordered_map<std::uint64_t, bool>& compared;
  bool backward;
  const std::unordered_map<std::uint32_t, std::uint32_t>& hint_a;  ///< see match_functions
  /// Per function of a: the nearest matched function before and after it.
  std::vector<std::int32_t>& before;
  std::vector<std::int32_t>& after;
  /// Families whose members took each other's code: none of them is placed.
  const ShiftedFamilies& refused;

  // The image's ends stand for matched neighbours: -1 before the first
  // function, the count after the last.
  void refresh() const {
    std::int32_t last = -1;
    for (std::size_t k = 0; k < a2b.size(); ++k) {
      before[k] = last;
      if (a2b[k] >= 0) last = static_cast<std::int32_t>(k);
    }
    last = static_cast<std::int32_t>(a2b.size());
    for (std::size_t k = a2b.size(); k-- > 0;) {
      after[k] = last;
      if (a2b[k] >= 0) last = static_cast<std::int32_t>(k);
    }
  }

  // The same after `k`, matched when they were made, lost its match: only
  // the unmatched runs on either side of it see another neighbour.
  void forget(std::uint32_t k) const {
    const std::int32_t p = before[k], q = after[k];
    const auto count = static_cast<std::int32_t>(a2b.size());
    for (std::int32_t i = static_cast<std::int32_t>(k) + 1; i <= q && i < count; ++i)
      before[static_cast<std::size_t>(i)] = p;
    for (std::int32_t i = static_cast<std::int32_t>(k) - 1; i >= p && i >= 0; --i)
      after[static_cast<std::size_t>(i)] = q;
  }

  bool equal(std::uint32_t o, std::uint32_t n) const {
    if (a.index->shapes()[o].hash != b.index->shapes()[n].hash) return false;
    const std::uint64_t key = backward ? std::uint64_t{n} << 32 | o : std::uint64_t{o} << 32 | n;
    const auto it = compared.find(key);
    if (it != compared.end()) return it->second;
    return compared[key] = same_code(*a.index, o, *b.index, n);
  }
};

bool contains(const std::vector<std::int32_t>& v, std::int32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Whether tables `x` of build a and `y` of build b hold the same: as many
// pointers, each to the same text or to functions not matched elsewhere,
// one to a text or to matched functions at least.
bool same_slots(const Graph& a, const std::vector<Slot>& x, const Graph& b,
                const std::vector<Slot>& y, const std::vector<std::int32_t>& a2b,
                const std::vector<std::int32_t>& b2a) {
  if (x.size() != y.size()) return false;
  bool one = false;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if ((x[k].fn >= 0) != (y[k].fn >= 0)) return false;
    if (x[k].fn < 0) {
      if (a.texts[x[k].text] != b.texts[y[k].text]) return false;
      one = true;
      continue;
    }
    const std::int32_t there = a2b[static_cast<std::size_t>(x[k].fn)];
    const std::int32_t back = b2a[static_cast<std::size_t>(y[k].fn)];
    if ((there >= 0 && there != y[k].fn) || (back >= 0 && back != x[k].fn)) return false;
    one = one || there == y[k].fn;
  }
  return one;
}

// The tables of `b`, referenced by its code, holding the same as the table
// at `at` of `a` (see same_slots): found through the places pointing to
// its rarest text or matched function.
std::vector<std::uint64_t> like_tables(const Graph& a, const Graph& b,
                                       const std::vector<std::int32_t>& a2b,
                                       const std::vector<std::int32_t>& b2a, std::uint64_t at) {
  const std::vector<Slot> mine = a.table(at);
  const std::vector<std::uint32_t>* rarest = nullptr;
  std::size_t slot = 0;
  for (std::size_t k = 0; k < mine.size(); ++k) {
    const std::vector<std::uint32_t>* from = nullptr;
    if (mine[k].fn < 0) {
      const auto it = b.text_from.find(a.texts[mine[k].text]);
      if (it == b.text_from.end()) return {};
      from = &it->second;
    } else {
      const std::int32_t there = a2b[static_cast<std::size_t>(mine[k].fn)];
      if (there < 0) continue;
      const auto it = b.pointed_from.find(static_cast<std::uint32_t>(there));
      if (it == b.pointed_from.end()) return {};
      from = &it->second;
    }
    if (rarest == nullptr || from->size() < rarest->size()) rarest = from, slot = k;
  }
  if (rarest == nullptr || rarest->size() > kFanOut) return {};
  std::vector<std::uint64_t> out;
  for (std::uint32_t place : *rarest) {
    if (place < 8 * slot) continue;
    const std::uint64_t start = place - 8 * slot;
    if (b.data_users.count(start) != 0 && same_slots(a, mine, b, b.table(start), a2b, b2a))
      out.push_back(start);
  }
  return out;
}

// The table of b that the table at `at` of a is: the one referenced by b's
// code holding the same functions, when the table at `at` is the one of a
// holding its functions too; or ~0. Its slots say which it is, whatever
// its address: a class's table of virtual methods.
std::uint64_t same_table(const Side& s, std::uint64_t at) {
  if (!Graph::is_slot(s.a.pointee(at))) return ~0ull;
  const std::vector<std::uint64_t> there = like_tables(s.a, s.b, s.a2b, s.b2a, at);
  if (there.size() != 1) return ~0ull;
  const std::vector<std::uint64_t> back = like_tables(s.b, s.a, s.b2a, s.a2b, there[0]);
  return back.size() == 1 && back[0] == at ? there[0] : ~0ull;
}

// The datum of b that the datum at `at` of a is by the matched functions of
// equal code referencing it besides `o`: what their matches reference
// there, when they agree and every matched function referencing that in b
// is the match of one referencing it in a; or ~0. A class's record that
// no one initializes in the file is told so by the code initializing it.
std::uint64_t same_by_users(const Side& s, std::uint32_t o, std::uint64_t at) {
  const auto& users = s.a.data_users.at(at);
  if (users.size() > kFanOut) return ~0ull;
  std::uint64_t found = ~0ull;
  for (std::uint32_t u : users) {
    const std::int32_t u2 = s.a2b[u];
    if (u == o || u2 < 0 || !s.exact_a[u]) continue;
    const auto& mine = s.a.index->shapes()[u].data_refs;
    const auto& theirs = s.b.index->shapes()[static_cast<std::size_t>(u2)].data_refs;
    if (mine.size() != theirs.size()) return ~0ull;
    for (std::size_t k = 0; k < mine.size(); ++k) {
      if (mine[k] != at) continue;
      if (found != ~0ull && found != theirs[k]) return ~0ull;
      found = theirs[k];
    }
  }
  if (found == ~0ull) return found;
  const auto there = s.b.data_users.find(found);
  if (there == s.b.data_users.end() || there->second.size() > kFanOut) return ~0ull;
  for (std::uint32_t v : there->second) {
    const std::int32_t v2 = s.b2a[v];
    if (v2 < 0) continue;
    const auto& refs = s.a.index->shapes()[static_cast<std::size_t>(v2)].data_refs;
    if (std::find(refs.begin(), refs.end(), at) == refs.end()) return ~0ull;
  }
  return found;
}

// The datum of b that the datum at `at` of a, referenced by `o`, is: by what
// it points to, else by the matched code referencing it too; or ~0.
std::uint64_t same_datum(const Side& s, std::uint32_t o, std::uint64_t at) {
  const std::uint64_t same = same_table(s, at);
  return same != ~0ull ? same : same_by_users(s, o, at);
}

// Whether `f` is the only function of its family in `g` referencing the datum at `at`.
bool only_user(const Graph& g, std::uint32_t f, std::uint64_t at) {
  const std::uint64_t family = g.index->shapes()[f].family;
  const auto it = g.data_users.find(at);
  // A datum many functions reference tells none of them apart.
  if (it == g.data_users.end() || it->second.size() > kFanOut) return false;
  for (std::uint32_t c : it->second)
    if (c != f && g.index->shapes()[c].family == family) return false;
  return true;
}

// Whether a call of `x` in a and one of `y` in b reach one matched function:
// `y` is `x`'s match, or, past the thunk either is (one build calls through
// a linker's thunk where the other calls straight), what they jump to are.
bool same_callee(const Side& s, std::int32_t x, std::int32_t y) {
  if (x < 0 || y < 0) return false;
  if (s.a2b[static_cast<std::size_t>(x)] == y) return true;
  const std::int32_t rx = s.a.reaches[static_cast<std::size_t>(x)];
  const std::int32_t ry = s.b.reaches[static_cast<std::size_t>(y)];
  if (rx == x && ry == y) return false;
  return s.a2b[static_cast<std::size_t>(rx)] >= 0 && s.a2b[static_cast<std::size_t>(rx)] == ry;
}

// Whether any call of `calls` (of b) reaches the match of `x` (of a).
bool calls_any(const Side& s, std::int32_t x, const std::vector<std::int32_t>& calls) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](std::int32_t y) { return same_callee(s, x, y); });
}

// Whether the calls of `c` in a line up one for one with those of its match
// `c2` in b: as many, and every matched callee at the same call. Then its
// code changed around calls that did not.
bool aligned(const Side& s, std::uint32_t c, std::int32_t c2) {
  const auto& mine = s.a.slots[c];
  const auto& theirs = s.b.slots[static_cast<std::size_t>(c2)];
  if (mine.size() != theirs.size()) return false;
  for (std::size_t k = 0; k < mine.size(); ++k) {
    if (mine[k] < 0) continue;
    const std::int32_t t2 = s.a2b[static_cast<std::size_t>(mine[k])];
    if (t2 >= 0 && theirs[k] != t2) return false;
  }
  return true;
}

// Whether build b lacks most calls that build a makes of `t` (matched `t2`):
// a failure routine the compiler now reaches inline, a helper it now
// inlines, or, seen from the later build, calls the update added. That one
// function does not call it in the other build then tells it from no other.
bool dropped_widely(const Side& s, std::uint32_t t, std::int32_t t2) {
  const std::size_t before = s.a.callers[t].size();
  return before >= kWidelyCalled && 2 * s.b.callers[static_cast<std::size_t>(t2)].size() < before;
}

// Whether the compiler may inline `t` (`t2` in b) into any caller, or stop
// inlining it, in the next build: a helper many functions call, or a small
// function in either build. That changed code no longer calls it (or now
// does) tells neither from any other.
bool inlinable(const Side& s, std::uint32_t t, std::uint32_t t2) {
  return s.a.callers[t].size() >= kCommon || s.a.bytes(t) < kSmallFunctionBytes ||
         s.b.bytes(t2) < kSmallFunctionBytes;
}

// The function of `b` with the code of function `i` of `a` when it is the only
// one with it in both builds, or -1.
std::int32_t unique_equal(const FunctionIndex& a, std::uint32_t i, const FunctionIndex& b) {
  const FunctionShape& s = a.shapes()[i];
  if (a.with_hash(s.hash).size() != 1) return -1;
  const auto& there = b.with_hash(s.hash);
  if (there.size() != 1 || !same_code(a, i, b, there[0])) return -1;
  return static_cast<std::int32_t>(there[0]);
}

// Whether `f` is the only function of its family in `g` calling `t` at call `k`.
bool only_caller(const Graph& g, std::uint32_t f, std::int32_t t, std::uint32_t k) {
  const std::uint64_t family = g.index->shapes()[f].family;
  for (const auto& [c, at] : g.callers[static_cast<std::size_t>(t)])
    if (c != f && at == k && g.index->shapes()[c].family == family) return false;
  return true;
}

// The families of two builds whose members took each other's code: some
// member's exact code is in one build only, while another's is in both (a
// field or a virtual method inserted or removed: NEW's sibling has an old
// member's bytes; a member removed while another takes its bytes). What
// would place a member (its code, its slot, its neighbours, its callers
// and callees) moved with the family: none of them is placed.
}  // namespace

ShiftedFamilies shifted_families(const FunctionIndex& a, const FunctionIndex& b) {
  std::unordered_set<std::uint64_t> families;
  for (const FunctionIndex* ix : {&a, &b})
    for (const FunctionShape& f : ix->shapes()) families.insert(f.family);
  // Whether function `i` of `ix` has its exact code in `other`.
  auto kept = [](const FunctionIndex& ix, const FunctionIndex& other, std::uint32_t i) {
    return !other.with_hash(ix.shapes()[i].hash).empty();
  };
  ShiftedFamilies out;
  for (const std::uint64_t family : families) {
    const auto& mine = a.with_family(family);
    const auto& theirs = b.with_family(family);
    if (mine.size() + theirs.size() <= 2) continue;  // no sibling
    bool shared = false;
    ShiftedFamily loose;
    for (std::uint32_t o : mine) {
      if (kept(a, b, o))
        shared = true;
      else
        loose.old_members.push_back(o);
    }
    for (std::uint32_t n : theirs)
      if (!kept(b, a, n)) loose.new_members.push_back(n);
    if (shared && !(loose.old_members.empty() && loose.new_members.empty()))
      out.emplace(family, std::move(loose));
  }
  return out;
}

namespace {

// Whether `i` lies within kFamilyReach functions of one of `near` (ascending).
bool close_to(const std::vector<std::uint32_t>& near, std::uint32_t i) {
  const auto it =
      std::lower_bound(near.begin(), near.end(), i > kFamilyReach ? i - kFamilyReach : 0);
  return it != near.end() && *it <= i + kFamilyReach;
}

}  // namespace

bool refused_by_family(const ShiftedFamilies& shifted, const FunctionIndex& a, std::uint32_t o,
                       const FunctionIndex& b, std::uint32_t n) {
  for (const std::uint64_t family : {a.shapes()[o].family, b.shapes()[n].family}) {
    const auto it = shifted.find(family);
    if (it != shifted.end() &&
        (close_to(it->second.old_members, o) || close_to(it->second.new_members, n)))
      return true;
  }
  return false;
}

namespace {

// Whether a function of `g` matched to none (`matched`: g's functions to the
// other build's) calls `f` as its wrapper would: smaller than it and right
// beside it (wrapped_beside), or small and calling little else (wrapped). An update that moves a
// body into a new function (an overload taking one more parameter, a helper no longer inlined)
// leaves the old entry such a wrapper, and the reverse looks the same: changed code then says
// nothing about which of the two is the old one.
bool wrapped_beside(const Graph& g, const std::vector<std::int32_t>& matched, std::uint32_t f) {
  const auto it = static_cast<std::int32_t>(f);
  for (const long w : {static_cast<long>(f) - 1, static_cast<long>(f) + 1}) {
    if (w < 0 || w >= static_cast<long>(matched.size())) continue;
    const auto k = static_cast<std::size_t>(w);
    if (matched[k] < 0 && g.bytes(static_cast<std::uint32_t>(k)) < g.bytes(f) &&
        contains(g.slots[k], it))
      return true;
  }
  return false;
}
bool wrapped(const Graph& g, const std::vector<std::int32_t>& matched, std::uint32_t f) {
  if (wrapped_beside(g, matched, f)) return true;
  for (const auto& site : g.callers[f]) {
    const std::uint32_t w = site.first;
    if (matched[w] < 0 && g.bytes(w) < kWrapperBytes && g.slots[w].size() <= kWrapperCalls)
      return true;
  }
  return false;
}

// Whether the relations that agreed are enough: one that places it on its
// own (a call of an equal caller, a text only it references, code that is
// unique and not small) and one more; or its layout slot with what can tell
// neighbours of one run apart. A layout slot alone does not: a run of similar
// functions with one added and one removed keeps the count.
bool enough(const MatchEvidence& e, std::uint32_t value);

// The rules below, and never fewer than two independent kinds of evidence:
// a neighbour, a signature's one match, equal code each say nothing on their
// own. One exception, measured: changed code of a like size, the one
// function right between two matched neighbours, unless its old code is
// elsewhere (refusing it cost a tenth of the repairs on some real pairs and
// removed no wrong place from them).
bool acceptable(const MatchEvidence& e, std::uint32_t value) {
  if (!enough(e, value)) return false;
  return kind_count(e) >= 2 || (e.between && e.like_size && !e.code_elsewhere);
}

bool enough(const MatchEvidence& e, std::uint32_t value) {
  // A member of a shifted family is told from its siblings only by a matched
  // caller calling exactly it or a text only it references; and one more.
  if (e.family) {
    const std::uint32_t apart = e.call_sites + (e.text ? 1u : 0u) + (e.datum ? 1u : 0u);
    return apart >= 1 && apart + e.callers + e.callees >= 2;
  }
  // Changed code that only its text and its callees place, of another size:
  // a caller it was inlined into has both too.
  if (!e.equal_code && (e.text || e.datum) && e.call_sites + e.callers == 0 && !e.layout &&
      !e.next_to && !e.near && !e.signature && !e.like_size)
    return false;
  const bool places = e.call_sites > 0 || e.text || e.datum || (e.code_unique && !e.small);
  if (places) return value >= 2;
  // A signature's one match only points; its layout slot, a matched function
  // next to it or as many functions from one near it, or a matched caller
  // must agree. Callees do not: a sibling beside it calls the same (the old
  // signature's one match was at that sibling).
  if (e.signature && (e.layout || e.next_to || e.near || e.callers >= 1)) return true;
  // Unique code, small, with a matched function right next to it in both
  // builds, or as many functions from one near it: the neighbour says which
  // of the functions of that code it is. (An accessor that took another's
  // bytes sits where the other did, not as far from the same neighbour.)
  if (e.code_unique && (e.next_to || (e.near && e.small))) return true;
  if (e.calls_unique && (e.next_to || e.near || e.layout)) return true;
  // Unique code, small, with a callee and a caller (or another callee) that
  // agree: an accessor that took another's bytes calls nothing.
  if (e.code_unique && e.callees >= 1 && e.callers + e.callees >= 2) return true;
  if (!e.layout) return false;
  // ... unless its old code, or its signature's one match, is elsewhere.
  if (e.callee_apart && !e.code_elsewhere) return true;
  if (e.equal_code && e.same_around) return true;
  const std::uint32_t relations = e.callers + e.callees;
  if (e.equal_code) return !e.small || relations >= 1;
  // Right between two matched neighbours in both builds, the one function
  // there: changed code of a like size, or with a relation that agrees. Its
  // size alone does not hold against its old code found elsewhere (an
  // accessor that moved, another taking its place).
  if (e.between && (relations >= 1 || (e.like_size && !e.code_elsewhere))) return true;
  return relations >= 2;
}

// How much agreed on a pair when it was taken.
std::uint32_t strength(const MatchEvidence& e) {
  return (e.equal_code ? 1u : 0u) + e.call_sites + e.callers + e.callees +
         (e.layout || e.next_to || (e.near && e.small) ? 1u : 0u) + (e.text ? 1u : 0u) +
         (e.datum ? 1u : 0u) + (e.signature ? 1u : 0u);
}

struct Judged {
  MatchEvidence e;
  bool acceptable = false;
  std::uint32_t value = 0;
};

// The nearest matched layout neighbours of `o` and their counterparts (the
// image's ends where there is none).
void neighbours(const Side& s, std::uint32_t o, long& before, long& after, long& before2,
                long& after2) {
  before = s.before[o];
  after = s.after[o];
  before2 = before >= 0 ? s.a2b[static_cast<std::size_t>(before)] : -1;
  after2 = after < static_cast<long>(s.a2b.size()) ? s.a2b[static_cast<std::size_t>(after)]
                                                   : static_cast<long>(s.b2a.size());
}

// Everything the matched pairs say about `o` of a being `n` of b. Any
// contradiction leaves it unacceptable.
Judged judge(const Side& s, std::uint32_t o, std::uint32_t n) {
  Judged j;
  MatchEvidence& e = j.e;
  const FunctionIndex& bi = *s.b.index;
  e.small = s.a.bytes(o) < kSmallFunctionBytes || s.b.bytes(n) < kSmallFunctionBytes;
  const std::int32_t there = s.unique_a[o];
  const std::int32_t back = s.unique_b[n];
  e.equal_code = there == static_cast<std::int32_t>(n) || s.equal(o, n);
  e.code_unique = e.equal_code && there == static_cast<std::int32_t>(n);
  // A member of a family that shifted: its bytes, its slot and its
  // neighbours fit a sibling as well, and say nothing either way.
  e.family = s.backward ? refused_by_family(s.refused, bi, n, *s.a.index, o)
                        : refused_by_family(s.refused, *s.a.index, o, bi, n);
  if (e.family) e.code_unique = false;
  // The whole-function comparison disagrees: its code is elsewhere, only there.
  // A small function's code proves nothing either way.
  if (!e.small && !e.family &&
      ((there >= 0 && there != static_cast<std::int32_t>(n)) ||
       (back >= 0 && back != static_cast<std::int32_t>(o)))) {
    return j;
  }
  // Every matched caller's counterpart must call it: at the same call when
  // the caller's code is equal or its calls line up, anywhere otherwise.
  std::uint32_t last = ~0u;
  for (const auto& [c, k] : s.a.callers[o]) {
    const std::int32_t c2 = s.a2b[c];
    if (c2 < 0) continue;
    const auto& theirs = s.b.slots[static_cast<std::size_t>(c2)];
    const bool same_calls = s.exact_a[c] || aligned(s, c, c2);
    // A call of it, straight or through a thunk.
    auto reaches_it = [&](std::int32_t y) {
      return y >= 0 && (y == static_cast<std::int32_t>(n) ||
                        s.b.reaches[static_cast<std::size_t>(y)] == static_cast<std::int32_t>(n));
    };
    const auto& reached = s.b.reached[static_cast<std::size_t>(c2)];
    const bool calls = same_calls ? k < theirs.size() && reaches_it(theirs[k])
                                  : std::binary_search(reached.begin(), reached.end(),
                                                       static_cast<std::int32_t>(n));
    // A changed caller of a helper many call, or of a small function, may
    // have it inline now, or call it at another call: that says nothing
    // either way. Nor does it when the update added most of its calls
    // (another build's inlining, an entry point the library now calls too).
    if (!calls && !s.exact_a[c] &&
        (inlinable(s, o, n) || dropped_widely(s, o, static_cast<std::int32_t>(n))))
      continue;
    if (!calls) return j;
    if (c == last) continue;
    last = c;
    (same_calls ? e.call_sites : e.callers) += 1;
  }
  // Every matched callee's counterpart must be called by it.
  const auto& mine = s.a.slots[o];
  const auto& its = s.b.slots[n];
  std::uint32_t first_call = ~0u;  // of a matched callee
  for (std::size_t k = 0; k < mine.size(); ++k) {
    const std::int32_t t = mine[k];
    if (t < 0 || s.a2b[static_cast<std::size_t>(t)] < 0) continue;
    const std::int32_t t2 = s.a2b[static_cast<std::size_t>(t)];
    if (!e.equal_code && dropped_widely(s, static_cast<std::uint32_t>(t), t2)) continue;
    if (!e.equal_code &&
        inlinable(s, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t2)) &&
        !contains(its, t2))
      continue;
    const bool called =
        e.equal_code ? k < its.size() && same_callee(s, t, its[k]) : calls_any(s, t, its);
    if (!called) return j;
    if (std::find(mine.begin(), mine.begin() + static_cast<long>(k), t) ==
        mine.begin() + static_cast<long>(k))
      ++e.callees;
    if (first_call == ~0u) first_call = static_cast<std::uint32_t>(k);
  }
  // Equal code that other functions share, told apart by what it calls:
  // the only one of that code calling its matched callee there, in both.
  if (e.equal_code && !e.code_unique && first_call != ~0u) {
    const std::int32_t t = mine[first_call];
    e.calls_unique = only_caller(s.a, o, t, first_call) &&
                     only_caller(s.b, n, s.a2b[static_cast<std::size_t>(t)], first_call);
  }
  // Its matched neighbours, when near and still near each other, must hold
  // it between them: a neighbourhood the linker kept together is an order a
  // match may not invert (one it tore apart, moving a block, says nothing).
  // Its layout slot: as many functions between them in both builds.
  long p = -1, q = -1, p2 = -1, q2 = -1;
  neighbours(s, o, p, q, p2, q2);
  const long at = static_cast<long>(n);
  const long here = static_cast<long>(o);
  const bool bracket = p2 < q2;
  const bool together = bracket && here - p <= kReach && q - here <= kReach &&
                        std::labs((q2 - p2) - (q - p)) <= kReach;
  if (together && (at <= p2 || at >= q2)) return j;
  e.layout = bracket && here - p == at - p2 && q - here == q2 - at;
  // Out of its slot while a sibling holds it: the family's members traded
  // places (two bodies swapped between names, texts swapped between two
  // wrappers of one shape), and nothing of the family is told apart by it.
  if (together && !e.layout) {
    const long slot = p2 + (here - p);
    if (slot > p2 && slot < q2 && slot != at && q2 - p2 == q - p &&
        bi.shapes()[static_cast<std::size_t>(slot)].family == s.a.index->shapes()[o].family)
      return j;
  }
  // Right next to matched functions, one side or both (functions, not the
  // image's ends: the first or last function may be new).
  const bool right_after = p >= 0 && here - p == 1 && at - p2 == 1;
  const bool right_before = q < static_cast<long>(s.a2b.size()) && q - here == 1 && q2 - at == 1;
  e.next_to = right_after || right_before;
  // As many functions to one matched neighbour near it in both builds, the
  // other still beyond it: a function added or dropped on the far side
  // moves none of these.
  const bool near_after = p >= 0 && here - p <= kReach && here - p == at - p2;
  const bool near_before =
      q < static_cast<long>(s.a2b.size()) && q - here <= kReach && q - here == q2 - at;
  e.near = bracket && at > p2 && at < q2 && (near_after || near_before);
  e.between = right_after && right_before;
  // Changed code in its layout slot that is the one function between its
  // matched neighbours calling its first matched callee, in both builds:
  // the call tells it from the others of that run.
  // Not on a start only decoding suggests (found in a gap past fill: it may
  // be the fill's end inside a function whose start nothing shows).
  if (!e.equal_code && e.layout && first_call != ~0u && !s.a.index->shapes()[o].in_gap &&
      !bi.shapes()[n].in_gap) {
    const std::int32_t t = mine[first_call];
    const std::int32_t t2 = s.a2b[static_cast<std::size_t>(t)];
    auto alone = [](const Graph& g, std::int32_t callee, long self, long from, long to) {
      const auto& sites = g.callers[static_cast<std::size_t>(callee)];
      if (sites.size() > kRunCallers) return false;
      return std::none_of(sites.begin(), sites.end(), [&](const auto& site) {
        const long c = static_cast<long>(site.first);
        return c != self && c > from && c < to;
      });
    };
    e.callee_apart = alone(s.a, t, here, p, q) && alone(s.b, t2, at, p2, q2);
  }
  const std::uint32_t size = s.a.bytes(o), size2 = s.b.bytes(n);
  e.like_size = kLikeSize * (size > size2 ? size - size2 : size2 - size) <= std::max(size, size2);
  // A signature's match is more of the same bytes when the code is equal:
  // it counts only for code that changed.
  const auto hint = s.hint_a.find(o);
  e.signature = !e.equal_code && hint != s.hint_a.end() && hint->second == n;
  e.code_elsewhere = (there >= 0 && there != static_cast<std::int32_t>(n)) ||
                     (back >= 0 && back != static_cast<std::int32_t>(o)) ||
                     (hint != s.hint_a.end() && hint->second != n);
  if (e.layout) {
    // The neighbourhood: the functions around it, up to its matched
    // neighbours, have the same code at the same distances in both builds.
    // Code that other functions share counts its matched neighbours too: of
    // the functions between them it may be the only one, and then that says
    // only that it is equal to itself, as each of the others is.
    e.same_around = true;
    const auto& as = s.a.index->shapes();
    const auto& bs = bi.shapes();
    const bool shared = e.equal_code && !e.code_unique;
    const long final_one = static_cast<long>(as.size()) - 1;
    const long from = shared ? std::max(p, 0L) : p + 1;
    const long to = shared ? std::min(q, final_one) : q - 1;
    for (long k = std::max(from, here - kReach); k <= std::min(to, here + kReach) && e.same_around;
         ++k) {
      const FunctionShape& x = as[static_cast<std::size_t>(k)];
      const FunctionShape& y = bs[static_cast<std::size_t>(k - here + at)];
      e.same_around = x.hash == y.hash && x.end - x.begin == y.end - y.begin;
    }
  }
  // A text only it references in a is referenced by it alone in b, if by
  // one. A short one that another function references there refuses
  // nothing: a word ("JOIN") the linker may keep as the tail of a longer
  // text in one build and on its own in the other.
  for (const std::string& text : s.a.unique_texts[o]) {
    const auto& users = bi.referencing(text);
    if (users.size() != 1) continue;
    if (users[0] == n) {
      e.text = true;
      continue;
    }
    if (text.size() >= kWordChars) return j;
  }
  // A datum only it (of its family) references in a is, in b, referenced
  // by it, if by one of its family: a constructor storing its class's
  // table of virtual methods, a getter of its class's record, whose code
  // is alike for every class (same_datum says which datum of b it is).
  // Of equal code only: changed code that took over a datum (a body moved
  // into a new function) says nothing by it.
  for (std::uint64_t ref : s.a.index->shapes()[o].data_refs) {
    if (!e.equal_code) break;
    if (!only_user(s.a, o, ref)) continue;
    const std::uint64_t same = same_datum(s, o, ref);
    if (same == ~0ull) continue;
    const auto& refs = bi.shapes()[n].data_refs;
    if (std::find(refs.begin(), refs.end(), same) != refs.end() && only_user(s.b, n, same)) {
      e.datum = true;
      continue;
    }
    const auto& users = s.b.data_users.at(same);
    const std::uint64_t family = bi.shapes()[n].family;
    if (std::any_of(users.begin(), users.end(),
                    [&](std::uint32_t u) { return bi.shapes()[u].family == family; }))
      return j;
  }
  j.value = strength(e);
  j.acceptable = acceptable(e, j.value);
  return j;
}

// Unmatched functions of b that a relation of `o` proposes.
std::vector<std::uint32_t> candidates(const Side& s, std::uint32_t o) {
  std::vector<std::int32_t> out;
  const auto count = static_cast<std::int32_t>(s.b2a.size());
  auto add = [&](long n) {
    if (n < 0 || n >= count || s.b2a[static_cast<std::size_t>(n)] >= 0) return;
    if (!contains(out, static_cast<std::int32_t>(n))) out.push_back(static_cast<std::int32_t>(n));
  };
  for (const auto& [c, k] : s.a.callers[o]) {
    const std::int32_t c2 = s.a2b[c];
    if (c2 < 0) continue;
    const auto& theirs = s.b.slots[static_cast<std::size_t>(c2)];
    if (s.exact_a[c] || aligned(s, c, c2)) {
      if (k < theirs.size()) add(theirs[k]);
    } else if (theirs.size() <= kFanOut) {
      for (std::int32_t t : theirs) add(t);
    }
  }
  for (std::int32_t t : s.a.slots[o]) {
    if (t < 0 || s.a2b[static_cast<std::size_t>(t)] < 0) continue;
    const auto& theirs = s.b.callers[static_cast<std::size_t>(s.a2b[static_cast<std::size_t>(t)])];
    if (theirs.size() > kFanOut) continue;
    for (const auto& site : theirs) add(site.first);
  }
  long p = -1, q = -1, p2 = -1, q2 = -1;
  neighbours(s, o, p, q, p2, q2);
  add(p2 + (static_cast<long>(o) - p));
  add(q2 - (q - static_cast<long>(o)));
  for (const std::string& text : s.a.unique_texts[o]) {
    const auto& users = s.b.index->referencing(text);
    if (users.size() == 1) add(users[0]);
  }
  // The users of its datum in b, of its code (the datum counts for equal code only).
  const std::uint64_t hash = s.a.index->shapes()[o].hash;
  const bool equal_there = !s.b.index->with_hash(hash).empty();
  for (std::uint64_t ref : s.a.index->shapes()[o].data_refs) {
    if (!equal_there) break;
    const std::uint64_t there = same_datum(s, o, ref);
    if (there == ~0ull) continue;
    const auto& users = s.b.data_users.at(there);
    if (users.size() > kFanOut) continue;
    for (std::uint32_t u : users)
      if (s.b.index->shapes()[u].hash == hash) add(u);
  }
  const auto hint = s.hint_a.find(o);
  if (hint != s.hint_a.end()) add(hint->second);
  const auto& equal = s.b.index->with_hash(s.a.index->shapes()[o].hash);
  if (equal.size() <= kFanOut)
    for (std::uint32_t k : equal) add(k);
  return {out.begin(), out.end()};
}

// The unique best acceptable candidate for `o`, or -1 (`tie`: two were).
std::int32_t best(const Side& s, std::uint32_t o, MatchEvidence& evidence, bool& tie) {
  std::int32_t found = -1;
  std::uint32_t top = 0;
  tie = false;
  for (std::uint32_t n : candidates(s, o)) {
    const Judged j = judge(s, o, n);
    if (!j.acceptable || j.value < top) continue;
    tie = j.value == top;
    if (tie) continue;
    top = j.value;
    found = static_cast<std::int32_t>(n);
    evidence = j.e;
  }
  return tie ? -1 : found;
}

std::string count_of(std::uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::uint32_t kinds(const MatchEvidence& e) {
  auto bit = [](EvidenceKind k) { return 1u << static_cast<unsigned>(k); };
  std::uint32_t r = 0;
  if (e.equal_code) r |= bit(EvidenceKind::code);
  if (e.call_sites + e.callers > 0) r |= bit(EvidenceKind::callers);
  if (e.callees > 0) r |= bit(EvidenceKind::callees);
  if (e.layout || e.between || e.next_to || e.near) r |= bit(EvidenceKind::layout);
  if (e.text) r |= bit(EvidenceKind::text);
  if (e.datum) r |= bit(EvidenceKind::datum);
  if (e.signature) r |= bit(EvidenceKind::signature);
  if (e.same_build) r |= bit(EvidenceKind::same_build);
  return r;
}

std::uint32_t kind_count(const MatchEvidence& e) {
  const std::uint32_t k = kinds(e);
  std::uint32_t n = 0;
  for (std::uint32_t b = k; b != 0; b &= b - 1) ++n;
  // Two callers, each calling it, are two relations that would differ for
  // any other candidate.
  if (e.call_sites + e.callers >= 2) ++n;
  return n;
}

std::string describe(const MatchEvidence& e, std::uint32_t bytes) {
  if (e.same_build)
    return "equal bytes (" + std::to_string(bytes) +
           " bytes) at the same place, as every function of both builds: the same build, or a "
           "rebased copy";
  std::string r;
  if (e.equal_code) {
    r = "equal code (" + std::to_string(bytes) + " bytes" +
        (e.code_unique ? ", the only such function in both builds"
         : e.calls_unique
             ? ", the only such function calling its callee at that call in both builds"
             : "") +
        (e.small ? ", too small to count alone" : "") +
        (e.family ? ", of a family whose members took each other's code" : "") + ")";
  } else {
    r = e.family ? "changed code (of a family whose members took each other's code)"
                 : "changed code";
  }
  if (e.call_sites > 0)
    r += ", " + count_of(e.call_sites, "caller whose calls line up calls it at the same call",
                         "callers whose calls line up call it at the same call");
  if (e.callers > 0) r += ", " + count_of(e.callers, "other caller", "other callers");
  if (e.callees > 0) r += ", " + count_of(e.callees, "callee", "callees");
  if (e.callee_apart) r += " (the one function between its neighbours calling the first)";
  if (e.next_to && !e.between) r += ", a matched function right next to it";
  if (e.between)
    r += e.like_size ? ", its layout slot (right between its matched neighbours, of a like size)"
                     : ", its layout slot (right between its matched neighbours)";
  else if (e.layout)
    r += e.same_around
             ? ", its layout slot (as many functions between its neighbours, the same code "
               "around it)"
             : ", its layout slot (as many functions between its neighbours)";
  if (e.near && !e.layout && !e.next_to)
    r += ", as many functions to a matched neighbour near it in both builds";
  if (e.text) r += ", a text only it references";
  if (e.datum) r += ", a datum only it of its code references";
  if (e.signature) r += ", its signature's one match in each build";
  r += e.round == 0 ? "; a seed" : "; matched in round " + std::to_string(e.round);
  return r;
}

FunctionMatch match_functions(const FunctionIndex& old_index, const FunctionIndex& new_index,
                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& hints) {
  std::unordered_map<std::uint32_t, std::uint32_t> hint_old, hint_new;
  std::unordered_map<std::uint32_t, int> seen_old, seen_new;
  for (const auto& [o, n] : hints) ++seen_old[o], ++seen_new[n];
  for (const auto& [o, n] : hints) {
    if (seen_old[o] != 1 || seen_new[n] != 1) continue;  // two signatures disagree: no hint
    hint_old.emplace(o, n);
    hint_new.emplace(n, o);
  }
  const Graph go(old_index), gn(new_index);
  FunctionMatch m;
  const std::size_t os = old_index.shapes().size(), ns = new_index.shapes().size();
  m.old_to_new.assign(os, -1);
  m.new_to_old.assign(ns, -1);
  m.evidence.resize(os);
  std::vector<std::uint8_t> exact_old(os, 0), exact_new(ns, 0);
  // Unique equal code is the same relation seen from either build.
  std::vector<std::int32_t> unique_old(os), unique_new(ns, -1);
  for (std::uint32_t o = 0; o < os; ++o) {
    unique_old[o] = unique_equal(old_index, o, new_index);
    if (unique_old[o] >= 0)
      unique_new[static_cast<std::size_t>(unique_old[o])] = static_cast<std::int32_t>(o);
  }
  std::unordered_map<std::uint64_t, bool> compared;
  std::vector<std::int32_t> old_before(os), old_after(os), new_before(ns), new_after(ns);
  m.shifted = shifted_families(old_index, new_index);
  const ShiftedFamilies& refused = m.shifted;
  const Side forward{go,       gn,    m.old_to_new, m.new_to_old, exact_old, unique_old, unique_new,
                     compared, false, hint_old,     old_before,   old_after, refused};
  const Side backward{gn,       go,   m.new_to_old, m.old_to_new, exact_new, unique_new, unique_old,
                      compared, true, hint_new,     new_before,   new_after, refused};
  auto pair = [&](std::uint32_t o, std::uint32_t n, bool equal) {
    m.old_to_new[o] = static_cast<std::int32_t>(n);
    m.new_to_old[n] = static_cast<std::int32_t>(o);
    exact_old[o] = exact_new[n] = equal ? 1 : 0;
  };
  auto unpair = [&](std::uint32_t o, std::uint32_t n) {
    m.old_to_new[o] = m.new_to_old[n] = -1;
    exact_old[o] = exact_new[n] = 0;
  };

  // Seeds: every function of equal code that is unique in both builds and
  // not small is paired tentatively; those that another such pair confirms,
  // in both directions, and nothing contradicts, stay.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tentative;
  for (std::uint32_t o = 0; o < os; ++o) {
    if (go.bytes(o) < kSmallFunctionBytes) continue;
    const std::int32_t n = unique_old[o];
    if (n < 0 || gn.bytes(static_cast<std::uint32_t>(n)) < kSmallFunctionBytes) continue;
    tentative.emplace_back(o, static_cast<std::uint32_t>(n));
  }
  for (const auto& [o, n] : tentative) pair(o, n, true);
  forward.refresh();
  backward.refresh();
  std::vector<std::pair<std::size_t, MatchEvidence>> seeds;
  for (std::size_t k = 0; k < tentative.size(); ++k) {
    const auto [o, n] = tentative[k];
    const Judged there = judge(forward, o, n);
    if (there.acceptable && judge(backward, n, o).acceptable) seeds.emplace_back(k, there.e);
  }
  for (const auto& [o, n] : tentative) unpair(o, n);
  for (const auto& [k, e] : seeds) {
    pair(tentative[k].first, tentative[k].second, true);
    m.evidence[tentative[k].first] = e;
  }

  // Propagation: an unmatched function takes its unique best candidate when
  // that candidate's unique best, seen from the other build, is it. After the
  // first round only functions next to a new pair, or left with a tie, are
  // looked at again: nothing else about them changed.
  std::vector<std::uint8_t> dirty(os, 1);
  auto touch = [&](long o) {
    if (o >= 0 && o < static_cast<long>(os)) dirty[static_cast<std::size_t>(o)] = 1;
  };
  std::uint32_t round = 0;
  auto propagate = [&] {
    bool grew = false;
    for (std::uint32_t r = 1; r <= kRounds; ++r) {
      ++round;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
      std::vector<MatchEvidence> why;
      std::vector<std::uint32_t> tied;
      forward.refresh();
      backward.refresh();
      for (std::uint32_t o = 0; o < os; ++o) {
        if (!dirty[o]) continue;
        dirty[o] = 0;
        if (m.old_to_new[o] >= 0) continue;
        MatchEvidence e, back;
        bool tie = false, back_tie = false;
        const std::int32_t n = best(forward, o, e, tie);
        if (tie) tied.push_back(o);
        if (n < 0) continue;
        const std::int32_t o2 = best(backward, static_cast<std::uint32_t>(n), back, back_tie);
        if (o2 != static_cast<std::int32_t>(o)) {
          if (back_tie || o2 >= 0) tied.push_back(o);
          continue;
        }
        e.round = round;
        taken.emplace_back(o, static_cast<std::uint32_t>(n));
        why.push_back(e);
      }
      if (taken.empty()) break;
      grew = true;
      for (std::uint32_t o : tied) dirty[o] = 1;
      for (std::size_t k = 0; k < taken.size(); ++k) {
        const auto [o, n] = taken[k];
        pair(o, n, why[k].equal_code);
        m.evidence[o] = why[k];
        for (const auto& site : go.callers[o]) touch(site.first);
        for (std::int32_t t : go.slots[o]) touch(t);
        // Its layout neighbours: the unmatched runs on either side of it (so
        // far: the work stays linear in the image however it is laid out).
        const long from = static_cast<long>(o);
        for (long d = from - 1;
             d >= 0 && d >= from - kTouch && m.old_to_new[static_cast<std::size_t>(d)] < 0; --d)
          touch(d);
        for (long d = from + 1; d < static_cast<long>(os) && d <= from + kTouch &&
                                m.old_to_new[static_cast<std::size_t>(d)] < 0;
             ++d)
          touch(d);
        // The users of the tables holding it: a slot matched says which table is which.
        const auto held = go.pointed_from.find(o);
        if (held != go.pointed_from.end() && held->second.size() <= kFanOut)
          for (std::uint32_t place : held->second) {
            // Back from it, through the pointers of its table, to the table's start.
            const std::size_t at = go.fixup_at(place);
            for (std::size_t d = 0; at != Graph::kNone && d < kTableSlots && d <= at; ++d) {
              const std::size_t slot = at - d;
              if ((*go.fixed)[slot] + 8 * d != place || !Graph::is_slot(go.pointees[slot])) break;
              const auto users = go.data_users.find((*go.fixed)[slot]);
              if (users != go.data_users.end())
                for (std::uint32_t u : users->second) touch(u);
            }
          }
        const auto& twins = old_index.with_hash(old_index.shapes()[o].hash);
        if (twins.size() <= kFanOut)
          for (std::uint32_t t : twins) touch(t);
        // Old functions that may have had the new one as a candidate.
        for (const auto& site : gn.callers[n])
          if (m.new_to_old[site.first] >= 0) touch(m.new_to_old[site.first]);
        for (std::int32_t t : gn.slots[n])
          if (t >= 0 && m.new_to_old[static_cast<std::size_t>(t)] >= 0)
            touch(m.new_to_old[static_cast<std::size_t>(t)]);
      }
    }
    return grew;
  };
  // Then every pair is judged again with everything known: one that a pair
  // taken later contradicts, or that another function now claims as
  // strongly, is dropped (never replaced: what is left is certain). So is
  // code that a function matched to none wraps, in either build: changed
  // code unless a signature matching once in each build is there (its entry
  // took no new parameter); equal code that no matched caller calls when a
  // new wrapper sits right beside it in one build only (the body moved
  // unchanged into a new overload, the old entry its wrapper: the
  // signature's match is the same bytes again; a matched caller would call
  // the wrapper).
  auto holds = [&](std::uint32_t o) {
    const auto n = static_cast<std::uint32_t>(m.old_to_new[o]);
    const bool equal = exact_old[o] != 0;
    const auto hint = hint_old.find(o);
    const bool signed_here = hint != hint_old.end() && hint->second == n;
    if (!equal && !signed_here && (wrapped(go, m.old_to_new, o) || wrapped(gn, m.new_to_old, n)))
      return false;
    if (equal && m.evidence[o].call_sites + m.evidence[o].callers == 0 &&
        wrapped_beside(go, m.old_to_new, o) != wrapped_beside(gn, m.new_to_old, n))
      return false;
    unpair(o, n);
    MatchEvidence e;
    bool tie = false;
    const bool held = best(forward, o, e, tie) == static_cast<std::int32_t>(n) &&
                      best(backward, n, e, tie) == static_cast<std::int32_t>(o);
    pair(o, n, equal);
    return held;
  };
  auto drop = [&](std::uint32_t o) {
    const auto n = static_cast<std::uint32_t>(m.old_to_new[o]);
    unpair(o, n);
    m.evidence[o] = MatchEvidence{};
    forward.forget(o);
    backward.forget(n);
  };
  // Two pairs that contradict each other both fail: the weaker goes first,
  // and the stronger is asked again without it.
  auto rejudge = [&] {
    forward.refresh();
    backward.refresh();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> failing;  // (strength, old)
    for (std::uint32_t o = 0; o < os; ++o)
      if (m.old_to_new[o] >= 0 && !holds(o)) failing.emplace_back(strength(m.evidence[o]), o);
    std::sort(failing.begin(), failing.end());
    for (const auto& f : failing)
      if (!holds(f.second)) drop(f.second);
  };
  // What a drop frees (a place, a tie) is proposed again, to every function
  // left unmatched, and judged again. (More passes than two took a few
  // more pairs on the real pairs, at a third more time.)
  for (std::uint32_t pass = 0; pass < kPasses; ++pass) {
    if (pass > 0) std::fill(dirty.begin(), dirty.end(), 1);
    const bool grew = propagate();
    if (pass > 0 && !grew) break;
    rejudge();
  }
  return m;
}

}  // namespace sigmake
