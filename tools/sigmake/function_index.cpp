#include "function_index.h"

#include <algorithm>
#include <cstring>

namespace sigmake {
namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// One FNV-1a step over a whole 64-bit value instead of a byte, so markers above 0xFF can be mixed
// in without matching a byte value.
void mix(std::uint64_t& h, std::uint64_t v) {
  h ^= v;
  h *= kFnvPrime;
}

// Lookups that find nothing return references to these, so they must outlive the call.
const std::vector<std::uint32_t> kNoFunctions;
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kNoCallers;

bool legacy_prefix(std::uint8_t b) {
  switch (b) {
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x26:
    case 0x64:
    case 0x65:
      return true;
    default:
      return (b & 0xF0) == 0x40;  // REX
  }
}

// Whether the one-byte opcode `op` takes no ModRM byte: what follows it is
// an immediate, a displacement or nothing.
bool bare_legacy_opcode(std::uint8_t op) {
  if (op < 0x40) return (op & 7) >= 4;        // the ALU rows: al/eax with an immediate, segment ops
  if (op >= 0x50 && op <= 0x61) return true;  // push, pop
  if (op == 0x68 || op == 0x6A || (op >= 0x6C && op <= 0x7F)) return true;
  if (op >= 0x90 && op <= 0xBF) return true;  // xchg, moffs, string ops, mov r, imm
  if (op == 0xC2 || op == 0xC3 || (op >= 0xC8 && op <= 0xCF)) return true;
  return (op >= 0xE0 && op <= 0xEF) || (op >= 0xF0 && op <= 0xF5) || (op >= 0xF8 && op <= 0xFD);
}

// How many bytes of the instruction at `p` (`length` bytes) a family keeps:
// its prefixes, its opcode and its ModRM byte when it has one, not the
// displacement and immediate that follow (a field's offset, a vtable slot, a
// constant). Of the other maps, the byte after the opcode is kept as ModRM
// (but for the jcc rel32 row).
unsigned operands_at(const std::uint8_t* p, unsigned length) {
  unsigned at = 0;
  while (at < length && legacy_prefix(p[at])) ++at;
  if (at >= length) return length;
  if (p[at] != 0x0F && p[at] != 0xC4 && p[at] != 0xC5 && p[at] != 0x62 && p[at] != 0x8F &&
      bare_legacy_opcode(p[at]))
    return at + 1;
  if (p[at] == 0x0F && at + 1 < length && p[at + 1] >= 0x80 && p[at + 1] <= 0x8F) return at + 2;
  unsigned opcode_end = at + 1;
  if (p[at] == 0xC4 || p[at] == 0x8F) {
    opcode_end = at + 4;  // VEX3, XOP: escape, two payload bytes, opcode
  } else if (p[at] == 0xC5) {
    opcode_end = at + 3;
  } else if (p[at] == 0x62) {
    opcode_end = at + 5;  // EVEX: escape, three payload bytes, opcode
  } else if (p[at] == 0x0F) {
    opcode_end = at + 1 < length && (p[at + 1] == 0x38 || p[at + 1] == 0x3A) ? at + 3 : at + 2;
  }
  return std::min(length, opcode_end + 1);
}

// What a call or jump through a pointer slot of the image reaches: `call` or
// `jmp qword [rip+slot]` where the loader fixes the slot up to a place in the
// image's code (a linker's thunk through a pointer, a dispatch through a
// table the image fills itself). False for anything else (an import, a slot
// the program writes at run time).
bool through_pointer(const ImageModel& model, std::uint64_t at, const MaskedInstruction& m,
                     std::uint64_t& target) {
  const pe::Image& image = model.image();
  const std::uint8_t* code = image.bytes.data() + at;
  const unsigned rex = (code[0] & 0xF0) == 0x40 ? 1 : 0;
  if (m.insn.length != rex + 6u || code[rex] != 0xFF) return false;
  const std::uint8_t modrm = code[rex + 1];
  const unsigned reg = modrm >> 3 & 7u;
  if ((modrm & 0xC7) != 0x05 || (reg != 2 && reg != 4)) return false;
  if (!fixed_up(model.mask_context(), m.data_rva) || !pe::pointer_at(image, m.data_rva, target))
    return false;
  return pe::executable_at(image, target);
}

FunctionShape shape_of(const ImageModel& model, std::uint32_t begin, std::uint32_t end,
                       std::vector<std::uint64_t>* reached) {
  const pe::Image& image = model.image();
  FunctionShape s;
  s.begin = begin;
  s.end = end;
  s.hash = kFnvBasis;
  s.family = kFnvBasis;
  s.decoded = true;
  std::uint64_t at = begin;
  while (at < end) {
    MaskedInstruction m;
    if (!decode_masked(model.mask_context(), at, begin, end, m) || at + m.insn.length > end) {
      // The rest as raw bytes, the loader's fixups masked: still comparable.
      s.decoded = false;
      mix(s.hash, 0x300u);
      for (; at < end; ++at)
        mix(s.hash, fixed_up(model.mask_context(), at) ? 0x100u : image.bytes[at]);
      break;
    }
    for (unsigned i = 0; i < m.insn.length; ++i)
      mix(s.hash, (m.wildcards >> i & 1u) ? 0x100u : image.bytes[at + i]);
    mix(s.hash, 0x200u);  // the boundary
    const unsigned kept = operands_at(image.bytes.data() + at, m.insn.length);
    for (unsigned i = 0; i < kept; ++i)
      mix(s.family, (m.wildcards >> i & 1u) ? 0x100u : image.bytes[at + i]);
    mix(s.family, 0x200u + m.insn.length);
    if (m.leaves) s.calls.emplace_back(s.instructions, m.branch_rva);
    const bool reaches = m.insn.branch == hook::BranchKind::call ||
                         (m.insn.branch == hook::BranchKind::jmp && m.leaves);
    if (reached != nullptr && reaches) reached->push_back(m.branch_rva);
    if (m.insn.rip_relative) s.data_refs.push_back(m.data_rva);
    std::uint64_t through = 0;
    if (m.insn.rip_relative && through_pointer(model, at, m, through))
      s.calls.emplace_back(s.instructions, through);
    ++s.instructions;
    at += m.insn.length;
  }
  if (!s.decoded) s.family = s.hash;  // what does not decode is no family's
  return s;
}

// Where a leaf function that begins at `begin` ends: after the first
// instruction that ends the flow with no branch of it reaching further, and
// never past `limit` (the next function) or kLeafMax bytes. 0: none there.
// `found_in_gap`: nothing reaches it, so only a return or a jump ends it (data
// decoded as code stops at the int3 filler after it just as well).
constexpr std::uint64_t kLeafMax = 4096;
std::uint32_t leaf_end(const pe::Image& image, std::uint64_t begin, std::uint64_t limit,
                       bool found_in_gap) {
  limit = std::min({limit, begin + kLeafMax, std::uint64_t{image.bytes.size()}});
  std::uint64_t at = begin, furthest = begin;
  while (at < limit) {
    hook::Instruction insn;
    const std::size_t available =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, hook::kMaxInstructionLength));
    if (hook::decode(image.bytes.data() + at, available, at, insn) != hook::DecodeStatus::ok)
      return 0;
    if (at == begin && image.bytes[at] == 0xCC) return 0;  // int3 filler, not code
    const std::uint64_t next = at + insn.length;
    if (insn.branch == hook::BranchKind::jcc && insn.target > at && insn.target < limit)
      furthest = std::max(furthest, insn.target);
    if (insn.branch == hook::BranchKind::jmp && insn.target > at && insn.target < limit &&
        insn.branch_disp_size == 1)
      furthest = std::max(furthest, insn.target);
    if (insn.ends_flow && next > furthest) {
      const bool trap = (insn.map == hook::OpcodeMap::legacy && insn.opcode == 0xCC) ||
                        (insn.map == hook::OpcodeMap::map0f && insn.opcode == 0x0B);  // int3, ud2
      if (found_in_gap && trap) return 0;
      return static_cast<std::uint32_t>(next);
    }
    at = next;
  }
  return 0;
}

// Whether the two 32-bit words at `at` (before `limit`) read as offsets of
// code near it: a switch's jump table after its function, not code.
constexpr std::uint64_t kTableReach = 1u << 20;
constexpr std::uint64_t kFunctionAlignment = 16;
bool table_entries(const pe::Image& image, std::uint64_t at, std::uint64_t limit) {
  if (at + 8 > limit || at + 8 > image.bytes.size()) return false;
  for (std::uint64_t word = at; word < at + 8; word += 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, image.bytes.data() + word, 4);
    const std::uint64_t d = v > at ? v - at : at - v;
    if (d >= kTableReach || !pe::executable_at(image, v)) return false;
  }
  return true;
}

// How many bytes of filler begin at `at`, before `limit`: int3, nop, zeros,
// or one multi-byte nop (0F 1F /0 or 66 90, with operand-size and segment
// prefixes: the fill a compiler aligns functions with). 0: none.
std::uint64_t filler(const pe::Image& image, std::uint64_t at, std::uint64_t limit) {
  const std::uint8_t b = image.bytes[at];
  if (b == 0xCC || b == 0x90 || b == 0x00) return 1;
  std::uint64_t op = at;
  while (op < limit && op - at < hook::kMaxInstructionLength &&
         (image.bytes[op] == 0x66 || image.bytes[op] == 0x2E))
    ++op;
  if (op >= limit) return 0;
  if (op > at && image.bytes[op] == 0x90) return op + 1 - at;  // 66 90
  if (image.bytes[op] != 0x0F || op + 1 >= limit || image.bytes[op + 1] != 0x1F) return 0;
  hook::Instruction insn;
  const std::size_t available =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, hook::kMaxInstructionLength));
  if (hook::decode(image.bytes.data() + at, available, at, insn) != hook::DecodeStatus::ok)
    return 0;
  return insn.length;
}

}  // namespace

FunctionIndex::FunctionIndex(const ImageModel& model) : model_(&model) {
  const pe::Image& image = model.image();
  std::vector<std::uint64_t> reached;
  shapes_.reserve(model.functions().size());
  for (const pe::Function& f : model.functions())
    shapes_.push_back(shape_of(model, f.begin, f.end, &reached));
  for (std::uint32_t fixup : pe::address_fixups(image)) {
    std::uint64_t to = 0;
    if (pe::pointer_at(image, fixup, to)) pointed_.push_back(to);
  }
  std::sort(pointed_.begin(), pointed_.end());
  // Leaf functions: places calls, jumps out of a function and relocated
  // pointers reach in code that no listed function holds.
  reached.insert(reached.end(), pointed_.begin(), pointed_.end());
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  std::vector<std::uint64_t> leaves;
  for (std::uint64_t r : reached)
    if (pe::executable_at(image, r) && model.function_holding(r) == nullptr &&
        !model.in_fragment(r))
      leaves.push_back(r);
  std::vector<FunctionShape> found;
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    const auto listed =
        std::lower_bound(model.functions().begin(), model.functions().end(), leaves[k],
                         [](const pe::Function& f, std::uint64_t v) { return f.begin < v; });
    std::uint64_t limit = listed == model.functions().end() ? image.bytes.size() : listed->begin;
    if (k + 1 < leaves.size()) limit = std::min(limit, leaves[k + 1]);
    const auto next_fragment =
        std::upper_bound(model.fragments().begin(), model.fragments().end(), leaves[k],
                         [](std::uint64_t v, const pe::Range& r) { return v < r.begin; });
    if (next_fragment != model.fragments().end()) limit = std::min(limit, next_fragment->begin);
    const std::uint32_t end = leaf_end(image, leaves[k], limit, false);
    if (end == 0) continue;
    found.push_back(shape_of(model, static_cast<std::uint32_t>(leaves[k]), end, nullptr));
    found.back().leaf = true;
  }
  // And those in the gaps between functions and fragments, past the filler
  // (an exported leaf that nothing in the image calls).
  std::vector<pe::Range> taken;
  for (const pe::Function& f : model.functions()) taken.push_back({f.begin, f.end});
  for (const FunctionShape& f : found) taken.push_back({f.begin, f.end});
  taken.insert(taken.end(), model.fragments().begin(), model.fragments().end());
  std::sort(taken.begin(), taken.end(),
            [](const pe::Range& a, const pe::Range& b) { return a.begin < b.begin; });
  std::uint64_t gap = taken.empty() ? 0 : taken.front().end;
  for (std::size_t k = 1; k < taken.size(); ++k) {
    std::uint64_t at = gap;
    const std::uint64_t limit = taken[k].begin;
    gap = std::max(gap, taken[k].end);
    while (at < limit && pe::executable_at(image, at)) {
      // What follows a table, or zeros, is more data (a table of bytes)
      // unless int3 or nop fill ends it or it is aligned as compilers align
      // functions.
      bool data = false;
      for (std::uint64_t n = 0; at < limit && (n = filler(image, at, limit)) > 0; at += n)
        data = image.bytes[at] == 0x00;
      for (; table_entries(image, at, limit); at += 4) data = true;
      if (at >= limit) break;
      const std::uint32_t end =
          !data || at % kFunctionAlignment == 0 ? leaf_end(image, at, limit, true) : 0;
      if (end == 0) {
        // Not code (a jump table after its function): on past the next filler.
        while (at < limit && filler(image, at, limit) == 0) ++at;
        continue;
      }
      found.push_back(shape_of(model, static_cast<std::uint32_t>(at), end, nullptr));
      found.back().leaf = found.back().in_gap = true;
      at = end;
    }
  }
  if (!found.empty()) {
    shapes_.insert(shapes_.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
    std::sort(shapes_.begin(), shapes_.end(),
              [](const FunctionShape& a, const FunctionShape& b) { return a.begin < b.begin; });
  }
  // A fragment's calls and data are its function's (a call the compiler
  // moved to the cold part), after the function's own: its code stays out
  // of the function's hash.
  for (const pe::Fragment& f : model.fragment_list()) {
    const long parent = f.parent == 0 ? -1 : at(f.parent);
    if (parent < 0) continue;
    FunctionShape& to = shapes_[static_cast<std::size_t>(parent)];
    const FunctionShape part = shape_of(model, f.begin, f.end, nullptr);
    for (const auto& [instruction, target] : part.calls)
      to.calls.emplace_back(to.instructions + to.fragment_instructions + instruction, target);
    to.data_refs.insert(to.data_refs.end(), part.data_refs.begin(), part.data_refs.end());
    to.fragment_instructions += part.instructions;
  }
  for (std::uint32_t index = 0; index < shapes_.size(); ++index) {
    const FunctionShape& s = shapes_[index];
    by_hash_[s.hash].push_back(index);
    by_family_[s.family].push_back(index);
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

// Takes the last function beginning at or before `offset`, then checks its exclusive end, so an
// offset in a gap gives -1.
long FunctionIndex::holding(std::uint64_t offset) const {
  const auto it =
      std::upper_bound(shapes_.begin(), shapes_.end(), offset,
                       [](std::uint64_t v, const FunctionShape& s) { return v < s.begin; });
  if (it == shapes_.begin() || offset >= std::prev(it)->end) return -1;
  return std::prev(it) - shapes_.begin();
}

long FunctionIndex::at(std::uint64_t offset) const {
  const long i = holding(offset);
  return i >= 0 && shapes_[static_cast<std::size_t>(i)].begin == offset ? i : -1;
}

const std::vector<std::uint32_t>& FunctionIndex::with_family(std::uint64_t family) const {
  const auto it = by_family_.find(family);
  return it == by_family_.end() ? kNoFunctions : it->second;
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

// The cheap comparisons come first; the walk then guards against a hash collision. Equal lengths
// are needed for more than speed: p and q advance together, so the rest of x is also the rest of
// y.
bool same_code(const FunctionIndex& a, std::uint32_t i, const FunctionIndex& b, std::uint32_t j) {
  const FunctionShape& x = a.shapes()[i];
  const FunctionShape& y = b.shapes()[j];
  if (x.decoded != y.decoded || x.hash != y.hash || x.end - x.begin != y.end - y.begin ||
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
        m.insn.length != n.insn.length || m.wildcards != n.wildcards || p + m.insn.length > x.end) {
      // Not yet a verdict: the bytes from here on are left to same_bytes, which also returns true
      // when none remain.
      break;
    }
    for (unsigned k = 0; k < m.insn.length; ++k) {
      if ((m.wildcards >> k & 1u) == 0 && pa[p + k] != pb[q + k]) return false;
    }
    p += m.insn.length;
    q += n.insn.length;
  }
  // What does not decode (in both, as the hashes say): byte for byte but the fixups.
  return same_bytes(a, p, b, q, x.end - p);
}

// Both ranges must lie inside their images, as nothing is checked here. A fixup on one side only
// makes the ranges differ, even if the bytes agree.
bool same_bytes(const FunctionIndex& a, std::uint64_t p, const FunctionIndex& b, std::uint64_t q,
                std::uint64_t count) {
  const std::uint8_t* pa = a.model().image().bytes.data();
  const std::uint8_t* pb = b.model().image().bytes.data();
  for (const std::uint64_t end = p + count; p < end; ++p, ++q) {
    const bool moves_a = fixed_up(a.model().mask_context(), p);
    if (moves_a != fixed_up(b.model().mask_context(), q)) return false;
    if (!moves_a && pa[p] != pb[q]) return false;
  }
  return true;
}

// `instruction` counts instructions, not calls: with calls at instructions 2 and 5, asking for 1
// fails and leaves `target` untouched.
bool call_target(const FunctionIndex& index, std::uint32_t i, std::uint32_t instruction,
                 std::uint64_t& target) {
  for (const auto& [at, to] : index.shapes()[i].calls) {
    if (at != instruction) continue;
    target = to;
    return true;
  }
  return false;
}

namespace {

// The printable NUL-terminated text at `offset` of at least `least`
// characters, or empty.
std::string printable_at(const pe::Image& image, std::uint64_t offset, std::size_t least) {
  std::string text;
  for (std::uint64_t at = offset; at < image.bytes.size() && text.size() < 256; ++at) {
    const std::uint8_t c = image.bytes[at];
    if (c == 0) return text.size() >= least ? text : std::string();
    if (c < 0x20 || c > 0x7E) return {};
    text.push_back(static_cast<char>(c));
  }
  return {};
}

// The function imported by name into the import address table's slot at
// `offset` (as the file holds it: the RVA of its hint and name), or empty.
std::string import_at(const pe::Image& image, std::uint64_t offset) {
  const pe::Range table = pe::data_directory(image, pe::kImportAddressTableDirectory);
  if (offset < table.begin || offset - table.begin >= table.end ||
      (offset - table.begin) % 8 != 0 || offset + 8 > image.bytes.size())
    return {};
  std::uint64_t slot = 0;
  std::memcpy(&slot, image.bytes.data() + offset, sizeof slot);
  if (slot == 0 || slot >> 63 != 0 || slot + 2 >= image.bytes.size()) return {};
  const std::string name = printable_at(image, slot + 2, 1);
  return name.empty() ? name : "import " + name;
}

}  // namespace

std::string text_at(const pe::Image& image, std::uint64_t offset) {
  if (offset >= image.bytes.size() || pe::executable_at(image, offset)) return {};
  std::string text = printable_at(image, offset, 4);
  return text.empty() ? import_at(image, offset) : text;
}

}  // namespace sigmake
