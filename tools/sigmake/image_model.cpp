#include "image_model.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace sigmake {
namespace {

constexpr std::size_t kSeed = 4;

// The first four elements as a key and a mask over a little-endian load.
bool seed_of(const scan::BytePattern& p, std::uint32_t& key, std::uint32_t& mask) {
  if (p.size() < kSeed) return false;
  key = 0;
  mask = 0;
  for (std::size_t i = 0; i < kSeed; ++i) {
    if (p[i].wildcard) continue;
    key |= std::uint32_t{p[i].value} << (8 * i);
    mask |= 0xFFu << (8 * i);
  }
  return mask != 0;
}

std::uint32_t bucket(std::uint32_t key) {
  return (key * 0x9E3779B1u) >> 16;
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
      functions_(pe::functions(image)),
      fragment_list_(pe::fragments(image)),
      fragments_(merged(fragment_list_)) {
  mask_.image = image_;
  mask_.fixups = &fixups_;
  mask_.policy = policy;
}

bool ImageModel::in_fragment(std::uint64_t offset) const {
  const auto it = std::upper_bound(fragments_.begin(), fragments_.end(), offset,
                                   [](std::uint64_t v, const pe::Range& r) { return v < r.begin; });
  return it != fragments_.begin() && offset < std::prev(it)->end;
}

std::uint64_t ImageModel::run_end(std::uint64_t offset) const {
  const auto it = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                   [](std::uint64_t v, const pe::Range& r) { return v < r.begin; });
  if (it == runs_.begin()) return 0;
  const pe::Range& r = *(it - 1);
  return offset < r.end ? r.end : 0;
}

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
      from = out.back() + 1;
    }
  }
  return out;
}

std::vector<std::vector<std::uint64_t>> ImageModel::find_all_many(
    const std::vector<scan::BytePattern>& patterns, std::size_t limit) const {
  std::vector<std::vector<std::uint64_t>> out(patterns.size());
  // Patterns grouped by their seed's mask; within a group, by key. A bitmap
  // of the keys' buckets lets most offsets pass with one test.
  struct Group {
    std::uint32_t mask;
    std::vector<std::uint64_t> bits = std::vector<std::uint64_t>(1 << 10);
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> by_key;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::uint32_t key = 0, mask = 0;
    if (!seed_of(patterns[i], key, mask)) {
      out[i] = find_all(patterns[i], limit);  // too short or no fixed byte to key on
      continue;
    }
    auto g =
        std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.mask == mask; });
    if (g == groups.end()) {
      groups.emplace_back();
      groups.back().mask = mask;
      g = groups.end() - 1;
    }
    g->by_key[key].push_back(i);
    const std::uint32_t b = bucket(key);
    g->bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  if (groups.empty()) return out;
  const std::uint8_t* base = image_->bytes.data();
  for (const pe::Range& run : runs_) {
    if (run.end - run.begin < kSeed) continue;
    for (std::uint64_t at = run.begin; at + kSeed <= run.end; ++at) {
      std::uint32_t word = 0;
      std::memcpy(&word, base + at, kSeed);
      for (const Group& g : groups) {
        const std::uint32_t key = word & g.mask;
        const std::uint32_t b = bucket(key);
        if ((g.bits[b >> 6] & (std::uint64_t{1} << (b & 63))) == 0) continue;
        const auto hit = g.by_key.find(key);
        if (hit == g.by_key.end()) continue;
        for (std::size_t i : hit->second) {
          const scan::BytePattern& p = patterns[i];
          if (out[i].size() >= limit || run.end - at < p.size()) continue;
          bool same = true;
          for (std::size_t k = kSeed; k < p.size() && same; ++k)
            same = p[k].wildcard || base[at + k] == p[k].value;
          if (same) out[i].push_back(at);
        }
      }
    }
  }
  return out;
}

}  // namespace sigmake
