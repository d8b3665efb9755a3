#include "hook/x64_decoder.h"

#include <array>

namespace hook {
namespace {

// Operand bytes that follow the opcode (and its ModRM/SIB/displacement).
enum Imm : std::uint8_t {
  kNone = 0,
  kIb,     // imm8
  kIw,     // imm16
  kIz,     // imm16 with 66 (without REX.W), else imm32
  kIv,     // imm64 with REX.W, imm16 with 66, else imm32 (B8+r only)
  kIwIb,   // imm16 + imm8 (ENTER)
  kMoffs,  // 64-bit offset, 32-bit with 67 (A0-A3)
  kRel8,   // rel8
  kRel32,  // rel32 (66 is ignored, as on Intel processors)
};

// Table entry: low nibble Imm, then flags.
constexpr std::uint8_t kImmMask = 0x0F;
constexpr std::uint8_t M = 0x10;   // has a ModRM byte
constexpr std::uint8_t X = 0x20;   // invalid in 64-bit mode, or reserved
constexpr std::uint8_t G3 = 0x40;  // F6/F7: the immediate exists only for /0 and /1 (TEST)
constexpr std::uint8_t N = kNone;
constexpr std::uint8_t Ib = kIb;
constexpr std::uint8_t Iw = kIw;
constexpr std::uint8_t Iz = kIz;
constexpr std::uint8_t Iv = kIv;
constexpr std::uint8_t R8 = kRel8;
constexpr std::uint8_t Rz = kRel32;
constexpr std::uint8_t Mo = kMoffs;
// Entries for bytes handled before the table (prefixes, escapes, VEX/EVEX/XOP).
constexpr std::uint8_t P = N;

// clang-format off
constexpr std::array<std::uint8_t, 256> kOneByte = {
  //  0     1     2     3     4     5     6     7     8     9     A     B     C     D     E     F
  M,    M,    M,    M,    Ib,   Iz,   X,    X,    M,    M,    M,    M,    Ib,   Iz,   X,    P,     // 0
  M,    M,    M,    M,    Ib,   Iz,   X,    X,    M,    M,    M,    M,    Ib,   Iz,   X,    X,     // 1
  M,    M,    M,    M,    Ib,   Iz,   P,    X,    M,    M,    M,    M,    Ib,   Iz,   P,    X,     // 2
  M,    M,    M,    M,    Ib,   Iz,   P,    X,    M,    M,    M,    M,    Ib,   Iz,   P,    X,     // 3
  P,    P,    P,    P,    P,    P,    P,    P,    P,    P,    P,    P,    P,    P,    P,    P,     // 4
  N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,     // 5
  X,    X,    P,    M,    P,    P,    P,    P,    Iz,   M|Iz, Ib,   M|Ib, N,    N,    N,    N,     // 6
  R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,   R8,    // 7
  M|Ib, M|Iz, X,    M|Ib, M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // 8
  N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    X,    N,    N,    N,    N,    N,     // 9
  Mo,   Mo,   Mo,   Mo,   N,    N,    N,    N,    Ib,   Iz,   N,    N,    N,    N,    N,    N,     // A
  Ib,   Ib,   Ib,   Ib,   Ib,   Ib,   Ib,   Ib,   Iv,   Iv,   Iv,   Iv,   Iv,   Iv,   Iv,   Iv,    // B
  M|Ib, M|Ib, Iw,   N,    P,    P,    M|Ib, M|Iz, kIwIb,N,    Iw,   N,    N,    Ib,   X,    N,     // C
  M,    M,    M,    M,    X,    P,    X,    N,    M,    M,    M,    M,    M,    M,    M,    M,     // D
  R8,   R8,   R8,   R8,   Ib,   Ib,   Ib,   Ib,   Rz,   Rz,   X,    R8,   N,    N,    N,    N,     // E
  P,    N,    P,    P,    N,    N,    M|G3|Ib, M|G3|Iz, N, N,  N,    N,    N,    N,    M,    M,     // F
};

// 0F A6/A7 with a register ModRM are VIA PadLock (montmul, xsha*, xstore, xcrypt*).
constexpr std::array<std::uint8_t, 256> kTwoByte = {
  //  0     1     2     3     4     5     6     7     8     9     A     B     C     D     E     F
  M,    M,    M,    M,    X,    N,    N,    N,    N,    N,    X,    N,    X,    M,    N,    P,     // 0
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // 1
  M,    M,    M,    M,    X,    X,    X,    X,    M,    M,    M,    M,    M,    M,    M,    M,     // 2
  N,    N,    N,    N,    N,    N,    X,    N,    P,    X,    P,    X,    X,    X,    X,    X,     // 3
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // 4
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // 5
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // 6
  M|Ib, M|Ib, M|Ib, M|Ib, M,    M,    M,    N,    M,    M,    X,    X,    M,    M,    M,    M,     // 7
  Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,   Rz,    // 8
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // 9
  N,    N,    N,    M,    M|Ib, M,    M,    M,    N,    N,    N,    M,    M|Ib, M,    M,    M,     // A
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M|Ib, M,    M,    M,    M,    M,     // B
  M,    M,    M|Ib, M,    M|Ib, M|Ib, M|Ib, M,    N,    N,    N,    N,    N,    N,    N,    N,     // C
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // D
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // E
  M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,    M,     // F
};
// clang-format on

// Whether `map` of a VEX (C4/C5), EVEX (62) or XOP (8F) escape is decoded here
// (ok), reserved (invalid), or taken by a published extension this decoder
// does not know (unknown). EVEX map 4 and 7 and VEX map 7 are taken, VEX map 4
// to 6 may be; EVEX map 0 is counted with them. VEX map 0 and 8 to 31 are
// reserved, so are XOP's maps but 8 to 10.
constexpr DecodeStatus vex_map_status(std::uint8_t escape, unsigned map) {
  if (escape == 0x8F) return map >= 8 && map <= 10 ? DecodeStatus::ok : DecodeStatus::invalid;
  if (map >= 1 && map <= 3) return DecodeStatus::ok;
  if (escape == 0x62) return map == 5 || map == 6 ? DecodeStatus::ok : DecodeStatus::unknown;
  return map == 0 || map >= 8 ? DecodeStatus::invalid : DecodeStatus::unknown;
}

// VEX/EVEX map 1 opcodes that carry an imm8 (the others carry none).
constexpr bool map1_has_imm8(std::uint8_t op) {
  return (op >= 0x70 && op <= 0x73) || op == 0xC2 || op == 0xC4 || op == 0xC5 || op == 0xC6;
}

constexpr bool is_legacy_prefix(std::uint8_t b) {
  switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
      return true;
    default:
      return false;
  }
}

class Decoder {
 public:
  Decoder(const std::uint8_t* code, std::size_t available) noexcept
      : code_(code), available_(available) {}

  /// Decodes prefixes, opcode and operands into `insn` (length, map, opcode, RIP operand).
  DecodeStatus run(Instruction& insn) noexcept;
  /// Adds the branch and flow-end fields of an instruction that run() decoded.
  void classify(std::uint64_t address, Instruction& insn) const noexcept;

 private:
  // Makes sure `n` more bytes exist and keep the instruction within 15 bytes.
  bool need(std::size_t n) noexcept {
    if (pos_ + n > kMaxInstructionLength) return fail(DecodeStatus::invalid);
    if (pos_ + n > available_) return fail(DecodeStatus::truncated);
    return true;
  }
  bool fail(DecodeStatus s) noexcept {
    status_ = s;
    return false;
  }
  std::uint8_t next() noexcept { return code_[pos_++]; }

  bool prefixes() noexcept;
  bool modrm(bool force_register) noexcept;
  bool immediate(std::uint8_t bytes) noexcept;
  bool vex_like(Instruction& insn, std::uint8_t escape) noexcept;
  bool legacy_map(Instruction& insn) noexcept;
  bool group_checks(const Instruction& insn) noexcept;
  bool operands(Instruction& insn, std::uint8_t entry) noexcept;

  const std::uint8_t* code_;
  std::size_t available_;
  std::size_t pos_ = 0;
  DecodeStatus status_ = DecodeStatus::ok;

  bool opsize_ = false;
  bool addrsize_ = false;
  bool rep_ = false;  // F2 or F3
  bool f2_ = false;
  bool lock_ = false;
  std::uint8_t rex_ = 0;
  bool vex_ = false;  // VEX, EVEX or XOP encoding

  std::uint8_t modrm_ = 0;
  bool has_modrm_ = false;
  std::size_t rip_disp_ = 0;  // offset of a RIP-relative disp32, 0 if none
  std::size_t imm_offset_ = 0;
  std::uint8_t imm_size_ = 0;
};

bool Decoder::prefixes() noexcept {
  for (;;) {
    if (!need(1)) return false;
    const std::uint8_t b = code_[pos_];
    if (is_legacy_prefix(b)) {
      opsize_ |= b == 0x66;
      addrsize_ |= b == 0x67;
      lock_ |= b == 0xF0;
      rep_ |= b == 0xF2 || b == 0xF3;
      if (b == 0xF2 || b == 0xF3) f2_ = b == 0xF2;
      rex_ = 0;  // a REX prefix counts only right before the opcode
      ++pos_;
      continue;
    }
    if ((b & 0xF0) == 0x40) {
      rex_ = b;
      ++pos_;
      continue;
    }
    return true;
  }
}

bool Decoder::modrm(bool force_register) noexcept {
  if (!need(1)) return false;
  modrm_ = next();
  has_modrm_ = true;
  const unsigned mod = modrm_ >> 6;
  const unsigned rm = modrm_ & 7u;
  // mov to/from control and debug registers ignore mod: always register operands.
  if (force_register || mod == 3) return true;
  std::size_t disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (rm == 4) {
    if (!need(1)) return false;
    const std::uint8_t sib = next();
    if (mod == 0 && (sib & 7u) == 5) disp = 4;
  } else if (mod == 0 && rm == 5) {
    disp = 4;
    rip_disp_ = pos_;
  }
  if (!need(disp)) return false;
  pos_ += disp;
  return true;
}

bool Decoder::immediate(std::uint8_t bytes) noexcept {
  if (!need(bytes)) return false;
  imm_offset_ = pos_;
  imm_size_ = bytes;
  pos_ += bytes;
  return true;
}

// VEX (C4/C5), EVEX (62) and XOP (8F): payload bytes, opcode, ModRM, imm.
bool Decoder::vex_like(Instruction& insn, std::uint8_t escape) noexcept {
  // These encodings replace REX and the mandatory prefixes; combined with them they fault.
  if (rex_ != 0 || opsize_ || rep_ || lock_) return fail(DecodeStatus::invalid);
  vex_ = true;
  ++pos_;  // escape byte
  unsigned map = 1;
  if (escape == 0xC5) {
    if (!need(1)) return false;
    ++pos_;
  } else if (escape == 0xC4 || escape == 0x8F) {
    if (!need(2)) return false;
    map = code_[pos_] & 0x1Fu;
    pos_ += 2;
  } else {  // 0x62
    if (!need(3)) return false;
    const std::uint8_t p0 = code_[pos_];
    const std::uint8_t p1 = code_[pos_ + 1];
    // P0 bit 3 set and P1 bit 2 clear were reserved (P1 bit 2 clear is Knights
    // Corner's MVEX); the extension with 32 general registers uses both.
    if ((p0 & 0x08) != 0 || (p1 & 0x04) == 0) return fail(DecodeStatus::unknown);
    map = p0 & 0x07u;
    pos_ += 3;
  }
  // Decided before the opcode is read: no byte after the payload changes it.
  const DecodeStatus map_status = vex_map_status(escape, map);
  if (map_status != DecodeStatus::ok) return fail(map_status);
  if (!need(1)) return false;
  const std::uint8_t op = next();
  insn.opcode = op;

  std::uint8_t imm = 0;
  if (escape == 0x8F) {
    switch (map) {
      case 8:
        insn.map = OpcodeMap::xop8;
        imm = 1;
        break;
      case 9:
        insn.map = OpcodeMap::xop9;
        break;
      default:  // 10 (vex_map_status leaves no other)
        insn.map = OpcodeMap::xopa;
        imm = 4;
        break;
    }
  } else {
    switch (map) {
      case 1:
        insn.map = OpcodeMap::map0f;
        imm = map1_has_imm8(op) ? 1 : 0;
        break;
      case 2:
        insn.map = OpcodeMap::map0f38;
        break;
      case 3:
        insn.map = OpcodeMap::map0f3a;
        imm = 1;
        break;
      case 5:
        insn.map = OpcodeMap::evex5;
        break;
      default:  // EVEX map 6 (vex_map_status leaves no other)
        insn.map = OpcodeMap::evex6;
        break;
    }
  }
  // VEX 0F 84/85 exist only on Knights Corner (not an x86-64 processor): fault here.
  if (escape != 0x62 && escape != 0x8F && map == 1 && (op == 0x84 || op == 0x85))
    return fail(DecodeStatus::invalid);
  // vzeroupper / vzeroall are the only VEX instructions without ModRM.
  const bool no_modrm = escape != 0x62 && escape != 0x8F && map == 1 && op == 0x77;
  if (!no_modrm && !modrm(false)) return false;
  return immediate(imm);
}

// Encodings that the tables give a ModRM but that fault for some ModRM values.
bool Decoder::group_checks(const Instruction& insn) noexcept {
  if (insn.map != OpcodeMap::legacy) return true;
  const unsigned mod = modrm_ >> 6;
  const unsigned reg = (modrm_ >> 3) & 7u;
  switch (insn.opcode) {
    case 0x8D:  // lea needs a memory operand
      return mod != 3 || fail(DecodeStatus::invalid);
    case 0xC6:  // mov r/m8, imm8 (/0); xabort imm8 (F8)
    case 0xC7:  // mov r/m, imm32 (/0); xbegin rel32 (F8)
      return reg == 0 || modrm_ == 0xF8 || fail(DecodeStatus::invalid);
    case 0xFE:  // inc/dec r/m8
      return reg <= 1 || fail(DecodeStatus::invalid);
    case 0xFF:  // /3 and /5 (far call/jmp) need memory; /7 does not exist
      if (reg == 7 || ((reg == 3 || reg == 5) && mod == 3)) return fail(DecodeStatus::invalid);
      return true;
    default:
      return true;
  }
}

// The ModRM and immediate of a one-byte or 0F-map opcode, from its table entry.
bool Decoder::operands(Instruction& insn, std::uint8_t entry) noexcept {
  if ((entry & X) != 0) return fail(DecodeStatus::invalid);
  const bool force_register =
      insn.map == OpcodeMap::map0f && insn.opcode >= 0x20 && insn.opcode <= 0x23;
  if ((entry & M) != 0 && !modrm(force_register)) return false;
  if (!group_checks(insn)) return false;
  const bool rex_w = (rex_ & 0x08) != 0;
  std::uint8_t bytes = 0;
  switch (entry & kImmMask) {
    case kNone:
      break;
    case kIb:
      bytes = 1;
      break;
    case kIw:
      bytes = 2;
      break;
    case kIz:
      bytes = opsize_ && !rex_w ? 2 : 4;
      break;
    case kIv:
      bytes = rex_w ? 8 : opsize_ ? 2 : 4;
      break;
    case kIwIb:
      bytes = 3;
      break;
    case kMoffs:
      bytes = addrsize_ ? 4 : 8;
      break;
    case kRel8:
      bytes = 1;
      break;
    case kRel32:
      bytes = 4;
      break;
    default:
      break;
  }
  if ((entry & G3) != 0 && ((modrm_ >> 3) & 7u) > 1) bytes = 0;  // not TEST: no immediate
  return immediate(bytes);
}

bool Decoder::legacy_map(Instruction& insn) noexcept {
  const std::uint8_t b = next();
  if (b != 0x0F) {
    insn.map = OpcodeMap::legacy;
    insn.opcode = b;
    return operands(insn, kOneByte[b]);
  }
  if (!need(1)) return false;
  const std::uint8_t b2 = next();
  switch (b2) {
    case 0x38:
      if (!need(1)) return false;
      insn.map = OpcodeMap::map0f38;
      insn.opcode = next();
      return modrm(false);
    case 0x3A:
      if (!need(1)) return false;
      insn.map = OpcodeMap::map0f3a;
      insn.opcode = next();
      return modrm(false) && immediate(1);
    case 0x0F:  // 3DNow!: the operation is the byte after the operands
      insn.map = OpcodeMap::amd3dnow;
      if (!modrm(false) || !immediate(1)) return false;
      insn.opcode = code_[imm_offset_];
      return true;
    case 0x78:  // 66: extrq xmm, imm8, imm8; F2: insertq xmm, xmm, imm8, imm8; else vmread
      insn.map = OpcodeMap::map0f;
      insn.opcode = b2;
      return modrm(false) && immediate(opsize_ || f2_ ? 2 : 0);
    default:
      insn.map = OpcodeMap::map0f;
      insn.opcode = b2;
      return operands(insn, kTwoByte[b2]);
  }
}

DecodeStatus Decoder::run(Instruction& insn) noexcept {
  if (!prefixes()) return status_;
  const std::uint8_t b = code_[pos_];
  // aad is invalid in 64-bit mode; the extension with 32 general registers
  // makes D5 a prefix (REX2), whose instructions this decoder does not know.
  if (b == 0xD5) return DecodeStatus::unknown;
  bool ok = false;
  if (b == 0xC4 || b == 0xC5 || b == 0x62) {
    ok = vex_like(insn, b);
  } else if (b == 0x8F) {
    // 8F /0 is pop r/m; any other ModRM.reg makes it an XOP escape.
    if (!need(2)) return status_;
    ok = (code_[pos_ + 1] & 0x38) != 0 ? vex_like(insn, b) : legacy_map(insn);
  } else {
    ok = legacy_map(insn);
  }
  if (!ok) return status_;

  insn.length = static_cast<std::uint8_t>(pos_);
  insn.addr32 = addrsize_;
  if (rip_disp_ != 0) {
    insn.rip_relative = true;
    insn.rip_disp_offset = static_cast<std::uint8_t>(rip_disp_);
  }
  return DecodeStatus::ok;
}

std::int64_t read_signed(const std::uint8_t* p, std::uint8_t size) noexcept {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  const unsigned shift = 64 - 8u * size;
  return static_cast<std::int64_t>(v << shift) >> shift;
}

// Relative branches and flow enders.
void Decoder::classify(std::uint64_t address, Instruction& insn) const noexcept {
  if (vex_) return;
  const std::uint8_t op = insn.opcode;
  const unsigned reg = (modrm_ >> 3) & 7u;
  BranchKind kind = BranchKind::none;
  if (insn.map == OpcodeMap::legacy) {
    if (op >= 0x70 && op <= 0x7F) {
      kind = BranchKind::jcc;
      insn.condition = op & 0x0F;
    } else if (op >= 0xE0 && op <= 0xE3) {
      kind = BranchKind::loop;
    } else if (op == 0xE8) {
      kind = BranchKind::call;
    } else if (op == 0xE9 || op == 0xEB) {
      kind = BranchKind::jmp;
    } else if (op == 0xC7 && has_modrm_ && modrm_ == 0xF8) {
      kind = BranchKind::xbegin;
    }
    insn.ends_flow = kind == BranchKind::jmp || op == 0xC2 || op == 0xC3 || op == 0xCA ||
                     op == 0xCB || op == 0xCC || op == 0xCF ||
                     (op == 0xFF && (reg == 4 || reg == 5));
    insn.calls = op == 0xE8 || (op == 0xFF && (reg == 2 || reg == 3));
  } else if (insn.map == OpcodeMap::map0f) {
    if (op >= 0x80 && op <= 0x8F) {
      kind = BranchKind::jcc;
      insn.condition = op & 0x0F;
    }
    insn.ends_flow = op == 0x0B;  // ud2
  }
  if (kind == BranchKind::none) return;
  insn.branch = kind;
  insn.branch_disp_size = imm_size_;
  insn.branch_disp_offset = static_cast<std::uint8_t>(imm_offset_);
  insn.target = address + insn.length +
                static_cast<std::uint64_t>(read_signed(code_ + imm_offset_, imm_size_));
}

}  // namespace

DecodeStatus decode(const std::uint8_t* code, std::size_t available, std::uint64_t address,
                    Instruction& out) noexcept {
  out = Instruction{};
  if (code == nullptr) return available == 0 ? DecodeStatus::truncated : DecodeStatus::invalid;
  Decoder decoder(code, available);
  Instruction insn;
  const DecodeStatus status = decoder.run(insn);
  if (status != DecodeStatus::ok) return status;
  decoder.classify(address, insn);
  out = insn;
  return DecodeStatus::ok;
}

}  // namespace hook
