#include "image_model.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace sigmake {
namespace {

// Has to equal the size of the 32-bit word that find_all_many loads, one byte for each element.
constexpr std::size_t kSeed = 4;

// The first four elements (all of a shorter pattern) as a key and a mask
// over a little-endian load.
bool seed_of(const scan::BytePattern& p, std::uint32_t& key, std::uint32_t& mask) {
  key = 0;
  mask = 0;
  for (std::size_t i = 0; i < std::min(p.size(), kSeed); ++i) {
    if (p[i].wildcard) continue;
    key |= std::uint32_t{p[i].value} << (8 * i);
    mask |= 0xFFu << (8 * i);
  }
  return mask != 0;
}

// Keeps the top 16 bits of the product, 0 to 65535, one for each bit of a group's bitmap. Another
// shift needs a bitmap of another size.
std::uint32_t bucket(std::uint32_t key) {
  return (key * 0x9E3779B1u) >> 16;
}

// The little-endian word of the (at most) four bytes at `p`, of `room`
// readable; zeros past them. A key of a pattern longer than `room` may match
// those zeros: the caller refuses such a pattern by its length.
std::uint32_t word_at(const std::uint8_t* p, std::uint64_t room) {
  std::uint32_t word = 0;
  std::memcpy(&word, p, static_cast<std::size_t>(std::min<std::uint64_t>(room, kSeed)));
  return word;
}

// Elements [4 * depth, 4 * depth + 4) of `p` as a key and a mask.
void chunk_of(const scan::BytePattern& p, std::size_t depth, std::uint32_t& key,
              std::uint32_t& mask) {
  key = 0;
  mask = 0;
  for (std::size_t i = 0; i < kSeed; ++i) {
    const scan::PatternElement& e = p[kSeed * depth + i];
    if (e.wildcard) continue;
    key |= std::uint32_t{e.value} << (8 * i);
    mask |= 0xFFu << (8 * i);
  }
}

// Patterns whose elements [0, 4 * (depth + 1)) the keys on the way to the
// node matched: those compared element by element from there, and those
// keyed on their next four elements, by those elements' mask.
struct KeyLevel {
  std::uint32_t mask = 0;
  std::unordered_map<std::uint32_t, std::uint32_t> by_key;  // node index
};
struct KeyNode {
  std::vector<std::size_t> patterns;
  std::vector<KeyLevel> next;
};
struct Group {
  std::uint32_t mask = 0;
  std::vector<std::uint64_t> bits = std::vector<std::uint64_t>(1 << 10);
  std::unordered_map<std::uint32_t, std::uint32_t> by_key;  // node index
};

// The level or group of `levels` that keys on `mask`, added when there is none.
template <class Level>
Level& keyed_on(std::vector<Level>& levels, std::uint32_t mask) {
  const auto found =
      std::find_if(levels.begin(), levels.end(), [&](const Level& x) { return x.mask == mask; });
  if (found != levels.end()) return *found;
  levels.emplace_back();
  levels.back().mask = mask;
  return levels.back();
}

// More patterns than this in a node are keyed again (up to 64 elements in).
constexpr std::size_t kNodePatterns = 8;
constexpr std::size_t kMaxDepth = 16;

void split(const std::vector<scan::BytePattern>& patterns, std::vector<KeyNode>& nodes,
           std::uint32_t n, std::size_t depth) {
  if (nodes[n].patterns.size() <= kNodePatterns || depth + 1 >= kMaxDepth) return;
  const std::vector<std::size_t> all = std::move(nodes[n].patterns);
  nodes[n].patterns.clear();
  std::vector<std::uint32_t> children;
  for (std::size_t i : all) {
    if (patterns[i].size() < kSeed * (depth + 2)) {
      nodes[n].patterns.push_back(i);
      continue;
    }
    std::uint32_t key = 0, mask = 0;
    chunk_of(patterns[i], depth + 1, key, mask);
    KeyLevel& level = keyed_on(nodes[n].next, mask);
    const auto [child, added] = level.by_key.emplace(key, static_cast<std::uint32_t>(nodes.size()));
    const std::uint32_t c = child->second;
    if (added) {
      children.push_back(c);
      nodes.emplace_back();  // (moves `next`: neither `level` nor `child` is used past here)
    }
    nodes[c].patterns.push_back(i);
  }
  for (std::uint32_t c : children) split(patterns, nodes, c, depth + 1);
}

// Adds `at` to the list of each pattern of node `n` (and of its children)
// that matches there, `room` bytes of the run left.
void collect(const std::vector<scan::BytePattern>& patterns, const std::vector<KeyNode>& nodes,
             std::uint32_t n, std::size_t depth, const std::uint8_t* base, std::uint64_t at,
             std::uint64_t room, std::size_t limit, std::vector<std::vector<std::uint64_t>>& out) {
  const KeyNode& node = nodes[n];
  const std::size_t from = kSeed * (depth + 1);
  for (std::size_t i : node.patterns) {
    const scan::BytePattern& p = patterns[i];
    if (out[i].size() >= limit || room < p.size()) continue;
    bool same = true;
    for (std::size_t k = from; k < p.size() && same; ++k)
      same = p[k].wildcard || base[at + k] == p[k].value;
    if (same) out[i].push_back(at);
  }
  if (node.next.empty() || room < from + kSeed) return;
  const std::uint32_t word = word_at(base + at + from, kSeed);
  for (const KeyLevel& level : node.next) {
    const auto hit = level.by_key.find(word & level.mask);
    if (hit != level.by_key.end())
      collect(patterns, nodes, hit->second, depth + 1, base, at, room, limit, out);
  }
}

}  // namespace

std::string format_pattern(const scan::BytePattern& pattern) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(pattern.size() * 3);
  for (const scan::PatternElement& e : pattern) {
    if (!text.empty()) text += ' ';
    if (e.wildcard) {
      text += "??";
      continue;
    }
    text += kDigits[e.value >> 4];
    text += kDigits[e.value & 15];
  }
  return text;
}

namespace {

// The ranges `parts` cover, disjoint and ascending (made-up tables overlap).
std::vector<pe::Range> merged(const std::vector<pe::Fragment>& parts) {
  std::vector<pe::Range> out;
  for (const pe::Fragment& f : parts) {
    if (!out.empty() && f.begin <= out.back().end) {
      out.back().end = std::max<std::uint64_t>(out.back().end, f.end);
      continue;
    }
    out.push_back({f.begin, f.end});
  }
  return out;
}

}  // namespace

ImageModel::ImageModel(const pe::Image& image, WildcardPolicy policy)
    : image_(&image),
      runs_(pe::readable_runs(image)),
      fixups_(pe::address_fixups(image)),
      fixup_pages_(fixup_pages(fixups_, image.bytes.size())),
      functions_(pe::functions(image)),
      fragment_list_(pe::fragments(image)),
      fragments_(merged(fragment_list_)) {
  mask_.image = image_;
  mask_.fixups = &fixups_;
  mask_.pages = &fixup_pages_;
  mask_.policy = policy;
}

bool ImageModel::in_fragment(std::uint64_t offset) const {
  const auto it = std::upper_bound(fragments_.begin(), fragments_.end(), offset,
                                   [](std::uint64_t v, const pe::Range& r) { return v < r.begin; });
  return it != fragments_.begin() && offset < std::prev(it)->end;
}

// Needs runs_ sorted and without overlap. With runs [0x400, 0x600) and [0x800, 0x900), 0x5FF gives
// 0x600, and 0x600 gives 0, meaning no run.
std::uint64_t ImageModel::run_end(std::uint64_t offset) const {
  const auto it = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                   [](std::uint64_t v, const pe::Range& r) { return v < r.begin; });
  if (it == runs_.begin()) return 0;
  const pe::Range& r = *(it - 1);
  return offset < r.end ? r.end : 0;
}

// Looks only at the last function that begins at or before the offset; an offset in a gap gives
// null. The pointer leads into functions_.
const pe::Function* ImageModel::function_holding(std::uint64_t offset) const {
  const auto it =
      std::upper_bound(functions_.begin(), functions_.end(), offset,
                       [](std::uint64_t v, const pe::Function& f) { return v < f.begin; });
  if (it == functions_.begin()) return nullptr;
  const pe::Function& f = *(it - 1);
  return offset < f.end ? &f : nullptr;
}

bool ImageModel::matches_at(const scan::BytePattern& pattern, std::uint64_t at) const {
  const std::uint64_t end = run_end(at);
  if (end == 0 || end - at < pattern.size()) return false;
  const std::uint8_t* bytes = image_->bytes.data() + at;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!pattern[i].wildcard && bytes[i] != pattern[i].value) return false;
  }
  return true;
}

std::vector<std::uint64_t> ImageModel::find_all(const scan::BytePattern& pattern,
                                                std::size_t limit) const {
  std::vector<std::uint64_t> out;
  if (pattern.empty() || limit == 0) return out;
  const std::uint8_t* base = image_->bytes.data();
  for (const pe::Range& run : runs_) {
    std::uint64_t from = run.begin;
    while (from < run.end) {
      const std::uint8_t* at = scan::find_pattern(pattern, base + from, run.end - from);
      if (at == nullptr) break;
      out.push_back(static_cast<std::uint64_t>(at - base));
      if (out.size() == limit) return out;
      // Going on one byte after the match finds overlapping ones too: 90 90 occurs twice in 90 90
      // 90.
      from = out.back() + 1;
    }
  }
  return out;
}

std::vector<std::vector<std::uint64_t>> ImageModel::find_all_many(
    const std::vector<scan::BytePattern>& patterns, std::size_t limit) const {
  std::vector<std::vector<std::uint64_t>> out(patterns.size());
  // Patterns grouped by their seed's mask; within a group, by key. A bitmap
  // of the keys' buckets lets most offsets pass with one test. Many patterns
  // of one key (a common prologue) are keyed again on their next four
  // elements, and so on: each offset is compared with the few patterns its
  // bytes could begin, not with every pattern that shares its first four.
  std::vector<KeyNode> nodes;
  std::vector<Group> groups;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::uint32_t key = 0, mask = 0;
    if (!seed_of(patterns[i], key, mask)) {
      out[i] = find_all(patterns[i], limit);  // empty, or no fixed element to key on
      continue;
    }
    Group& g = keyed_on(groups, mask);
    const auto [node, added] = g.by_key.emplace(key, static_cast<std::uint32_t>(nodes.size()));
    if (added) nodes.emplace_back();
    nodes[node->second].patterns.push_back(i);
    const std::uint32_t b = bucket(key);
    g.bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  if (groups.empty()) return out;
  const auto roots = static_cast<std::uint32_t>(nodes.size());
  for (std::uint32_t n = 0; n < roots; ++n) split(patterns, nodes, n, 0);
  // Which first two bytes any key allows: most offsets pass with one test for
  // all groups. (A group that leaves both free allows any.)
  std::vector<std::uint64_t> first_two(std::size_t{1} << 10);
  for (const Group& g : groups) {
    const std::uint32_t free = ~g.mask & 0xFFFFu;
    for (const auto& entry : g.by_key) {
      const std::uint32_t fixed = entry.first & 0xFFFFu;
      for (std::uint32_t sub = free;; sub = (sub - 1) & free) {
        first_two[(fixed | sub) >> 6] |= std::uint64_t{1} << ((fixed | sub) & 63);
        if (sub == 0) break;
      }
      if (free == 0xFFFFu) break;  // one key set them all
    }
  }
  const std::uint8_t* base = image_->bytes.data();
  for (const pe::Range& run : runs_) {
    for (std::uint64_t at = run.begin; at < run.end; ++at) {
      const std::uint64_t room = run.end - at;
      const std::uint32_t word = word_at(base + at, room);
      if ((first_two[(word & 0xFFFFu) >> 6] & (std::uint64_t{1} << (word & 63))) == 0) continue;
      for (const Group& g : groups) {
        const std::uint32_t key = word & g.mask;
        const std::uint32_t b = bucket(key);
        if ((g.bits[b >> 6] & (std::uint64_t{1} << (b & 63))) == 0) continue;
        const auto hit = g.by_key.find(key);
        if (hit == g.by_key.end()) continue;
        collect(patterns, nodes, hit->second, 0, base, at, room, limit, out);
      }
    }
  }
  return out;
}

}  // namespace sigmake
