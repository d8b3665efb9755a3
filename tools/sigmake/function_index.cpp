#include "function_index.h"

#include <algorithm>
#include <cstring>

namespace sigmake {
namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

void mix(std::uint64_t& h, std::uint64_t v) {
  h ^= v;
  h *= kFnvPrime;
}

const std::vector<std::uint32_t> kNoFunctions;
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kNoCallers;

}  // namespace

FunctionIndex::FunctionIndex(const ImageModel& model) : model_(&model) {
  const pe::Image& image = model.image();
  shapes_.reserve(model.functions().size());
  for (const pe::Function& f : model.functions()) {
    FunctionShape s;
    s.begin = f.begin;
    s.end = f.end;
    s.hash = kFnvBasis;
    s.decoded = true;
    std::uint64_t at = f.begin;
    while (at < f.end) {
      MaskedInstruction m;
      if (!decode_masked(model.mask_context(), at, f.begin, f.end, m) ||
          at + m.insn.length > f.end) {
        s.decoded = false;
        break;
      }
      for (unsigned i = 0; i < m.insn.length; ++i)
        mix(s.hash, (m.wildcards >> i & 1u) ? 0x100u : image.bytes[at + i]);
      mix(s.hash, 0x200u);  // the boundary
      if (m.leaves) s.calls.emplace_back(s.instructions, m.branch_rva);
      if (m.insn.rip_relative) s.data_refs.push_back(m.data_rva);
      ++s.instructions;
      at += m.insn.length;
    }
    shapes_.push_back(std::move(s));
  }
  for (std::uint32_t fixup : pe::address_fixups(image)) {
    std::uint64_t value = 0;
    if (fixup + 8 > image.bytes.size()) continue;
    std::memcpy(&value, image.bytes.data() + fixup, 8);
    if (value - image.image_base < image.bytes.size()) pointed_.push_back(value - image.image_base);
  }
  std::sort(pointed_.begin(), pointed_.end());
  for (std::uint32_t index = 0; index < shapes_.size(); ++index) {
    const FunctionShape& s = shapes_[index];
    if (!s.decoded) continue;
    by_hash_[s.hash].push_back(index);
    for (const auto& [instruction, target] : s.calls)
      callers_[target].emplace_back(index, instruction);
    for (std::uint64_t ref : s.data_refs) {
      const std::string text = text_at(image, ref);
      if (text.empty()) continue;
      std::vector<std::uint32_t>& users = by_text_[text];
      if (users.empty() || users.back() != index) users.push_back(index);
    }
  }
}

long FunctionIndex::at(std::uint64_t offset) const {
  const pe::Function* f = model_->function_holding(offset);
  if (f == nullptr || f->begin != offset) return -1;
  return f - model_->functions().data();
}

const std::vector<std::uint32_t>& FunctionIndex::with_hash(std::uint64_t hash) const {
  const auto it = by_hash_.find(hash);
  return it == by_hash_.end() ? kNoFunctions : it->second;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>>& FunctionIndex::callers(
    std::uint64_t target) const {
  const auto it = callers_.find(target);
  return it == callers_.end() ? kNoCallers : it->second;
}

const std::vector<std::uint32_t>& FunctionIndex::referencing(const std::string& text) const {
  const auto it = by_text_.find(text);
  return it == by_text_.end() ? kNoFunctions : it->second;
}

bool FunctionIndex::address_taken(std::uint64_t offset) const {
  return std::binary_search(pointed_.begin(), pointed_.end(), offset);
}

std::vector<std::uint32_t> FunctionIndex::calling(std::uint64_t target) const {
  std::vector<std::uint32_t> out;
  for (const auto& site : callers(target)) out.push_back(site.first);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool same_code(const FunctionIndex& a, std::uint32_t i, const FunctionIndex& b, std::uint32_t j) {
  const FunctionShape& x = a.shapes()[i];
  const FunctionShape& y = b.shapes()[j];
  if (!x.decoded || !y.decoded || x.hash != y.hash || x.end - x.begin != y.end - y.begin ||
      x.instructions != y.instructions) {
    return false;
  }
  std::uint64_t p = x.begin, q = y.begin;
  const std::uint8_t* pa = a.model().image().bytes.data();
  const std::uint8_t* pb = b.model().image().bytes.data();
  while (p < x.end) {
    MaskedInstruction m, n;
    if (!decode_masked(a.model().mask_context(), p, x.begin, x.end, m) ||
        !decode_masked(b.model().mask_context(), q, y.begin, y.end, n) ||
        m.insn.length != n.insn.length || m.wildcards != n.wildcards) {
      return false;
    }
    for (unsigned k = 0; k < m.insn.length; ++k) {
      if ((m.wildcards >> k & 1u) == 0 && pa[p + k] != pb[q + k]) return false;
    }
    p += m.insn.length;
    q += n.insn.length;
  }
  return true;
}

bool call_target(const FunctionIndex& index, std::uint32_t i, std::uint32_t instruction,
                 std::uint64_t& target) {
  for (const auto& [at, to] : index.shapes()[i].calls) {
    if (at != instruction) continue;
    target = to;
    return true;
  }
  return false;
}

Anchors find_anchors(const FunctionIndex& old_index, const FunctionIndex& new_index) {
  Anchors anchors;
  const auto& shapes = old_index.shapes();
  for (std::uint32_t i = 0; i < shapes.size(); ++i) {
    if (!shapes[i].decoded) continue;
    const auto& twins = old_index.with_hash(shapes[i].hash);
    const auto& there = new_index.with_hash(shapes[i].hash);
    if (twins.size() != 1 || there.size() != 1) continue;
    if (!same_code(old_index, i, new_index, there[0])) continue;
    const std::uint64_t from = shapes[i].begin;
    const std::uint64_t to = new_index.shapes()[there[0]].begin;
    anchors.old_to_new.emplace(from, to);
    anchors.new_to_old.emplace(to, from);
  }
  return anchors;
}

std::string text_at(const pe::Image& image, std::uint64_t offset) {
  if (offset >= image.bytes.size() || pe::executable_at(image, offset)) return {};
  std::string text;
  for (std::uint64_t at = offset; at < image.bytes.size() && text.size() < 256; ++at) {
    const std::uint8_t c = image.bytes[at];
    if (c == 0) return text.size() >= 4 ? text : std::string();
    if (c < 0x20 || c > 0x7E) return {};
    text.push_back(static_cast<char>(c));
  }
  return {};
}

}  // namespace sigmake
