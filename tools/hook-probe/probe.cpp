#include "probe.h"

#include <windows.h>

#include <cstring>

#include "hook/inline_hook.h"
#include "hook/trampoline.h"
#include "hook/x64_decoder.h"
#include "os/memory.h"

namespace probe {
namespace {

std::uint64_t address_of(const void* p) {
  return reinterpret_cast<std::uint64_t>(p);
}

// Copied with memcpy because values inside code have no alignment.
std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::int32_t read_i32(const std::uint8_t* p) {
  std::int32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// FF 25 00000000, dq to
bool is_absolute_jump(const std::uint8_t* at, std::uint64_t to) {
  // With displacement 0 the jump reads its address right behind the six opcode bytes, so the whole
  // form takes 6 + 8 = 14 bytes.
  const std::uint8_t opcode[] = {0xFF, 0x25, 0, 0, 0, 0};
  return std::memcmp(at, opcode, sizeof opcode) == 0 && read_u64(at + 6) == to;
}

// The absolute form a relative branch out of the entry was rewritten to, and its size.
bool is_absolute_form(const hook::Instruction& original, const std::uint8_t* at,
                      std::size_t& size) {
  // The caller may use size only when the answer is true; a branch kind not handled here leaves it
  // untouched.
  switch (original.branch) {
    case hook::BranchKind::jmp:
      size = 14;
      return is_absolute_jump(at, original.target);
    case hook::BranchKind::call: {
      // FF 15 02000000 (call [rip+2]); EB 08 (jmp over the address); dq to
      const std::uint8_t opcode[] = {0xFF, 0x15, 2, 0, 0, 0, 0xEB, 0x08};
      // The call's displacement counts from offset 6, so 2 leads to the address at 8. The callee
      // returns to offset 6, where the short jump skips the eight address bytes and reaches 16.
      size = 16;
      return std::memcmp(at, opcode, sizeof opcode) == 0 && read_u64(at + 8) == original.target;
    }
    case hook::BranchKind::jcc:
      // 7x 0E (the inverted condition over the jump); FF 25 00000000; dq to
      size = 16;
      // Flipping bit 0 inverts a condition: je, code 4, becomes 75 0E, which skips the 14-byte
      // jump when the original branch would not be taken.
      return at[0] == (0x70 | (original.condition ^ 1)) && at[1] == 0x0E &&
             is_absolute_jump(at + 2, original.target);
    default:
      return false;
  }
}

std::uint64_t rip_target(const std::uint8_t* code, const hook::Instruction& insn,
                         std::uint64_t address) {
  // The operand counts from the end of the instruction, and sign extension lets a negative
  // displacement work in unsigned arithmetic: address 0x1000, length 7 and displacement -0x10 give
  // 0xFF7.
  return address + insn.length +
         static_cast<std::uint64_t>(
             static_cast<std::int64_t>(read_i32(code + insn.rip_disp_offset)));
}

DWORD protection_of(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(p, &mbi, sizeof mbi);
  return mbi.Protect;
}

bool writable_and_executable(DWORD protect) {
  return (protect & (PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// A function that is a lone ret: safe to call with no arguments at all.
bool is_lone_ret(const std::uint8_t* entry, std::size_t readable) {
  // The length is tested before each byte is read. F3 C3 is the same return with a prefix.
  return (readable >= 1 && entry[0] == 0xC3) ||
         (readable >= 2 && entry[0] == 0xF3 && entry[1] == 0xC3);
}

unsigned long detour_calls = 0;
void counting_detour() {
  ++detour_calls;
}

// Calls a lone-ret target through its enabled hook: once with the stub passing
// on to a counting function (the detour is reached), once to the trampoline.
std::string call_through(void* target, void** trampoline_slot) {
  // The slot is borrowed for the first call, so the trampoline is kept here and put back before
  // the second one.
  void* const trampoline = *trampoline_slot;
  const unsigned long calls = detour_calls;
  *trampoline_slot = reinterpret_cast<void*>(&counting_detour);
  reinterpret_cast<void (*)()>(target)();
  *trampoline_slot = trampoline;
  if (detour_calls != calls + 1) return "call did not reach the detour";
  // The stub now jumps to the trampoline, which holds the relocated ret; coming back at all is
  // what this call shows.
  reinterpret_cast<void (*)()>(target)();
  return {};
}

ProbeResult failed(std::string why) {
  return {Outcome::failed, std::move(why), {}, false, {}};
}

// The enabled patch: jmp rel32 to the relay, int3 over the rest; the relay
// jumps to the stub. With a lead, the entry holds a jmp rel8 to that jmp rel32
// in the padding before it.
std::string check_patch(const std::uint8_t* target, const hook::internal::HookView& view,
                        const void* stub) {
  // Without a lead the long jump sits on the entry itself and covers 5 bytes. With one it sits
  // that many bytes earlier, and the entry gives up only the 2 bytes of the short jump.
  const std::uint8_t* jump = target - view.built.lead;
  std::size_t patched = 5;
  if (view.built.lead != 0) {
    if (target[0] != 0xEB) return "patch is not a jmp rel8";
    // A rel8 counts from the end of the 2-byte jump: with a lead of 5 the displacement must be -7.
    if (target + 2 + static_cast<std::int8_t>(target[1]) != jump) {
      return "patch does not jump to the padding's jump";
    }
    patched = 2;
  }
  if (jump[0] != 0xE9) return "patch is not a jmp rel32";
  // Sign extension makes this hold for a relay below the function as well as above it.
  if (address_of(jump) + 5 +
          static_cast<std::uint64_t>(static_cast<std::int64_t>(read_i32(jump + 1))) !=
      address_of(view.relay)) {
    return "patch does not jump to the relay";
  }
  // With a patch size of 7 and no lead, for example, bytes 5 and 6 must be int3.
  for (std::size_t i = patched; i < view.built.patch_size; ++i) {
    if (target[i] != 0xCC) return "patch tail is not int3";
  }
  if (!is_absolute_jump(view.relay, address_of(stub))) return "relay does not jump to the detour";
  return {};
}

}  // namespace

// An empty result means that no reason was found, which probe_function counts as a failure of the
// engine's refusal.
std::string refusal_reason(const void* target) {
  const auto* entry = static_cast<const std::uint8_t*>(target);
  const std::size_t available = os::readable_bytes(entry, 64);
  hook::Trampoline t;
  // The relocator placed at the entry itself: every RIP-relative operand is in
  // reach, so what it refuses here it refuses anywhere.
  switch (hook::build_trampoline(entry, available, address_of(entry), address_of(entry), t,
                                 hook::internal::lead_before(entry))) {
    case hook::BuildStatus::unsupported:
      return hook::refusal_text(t.refusal);
    case hook::BuildStatus::invalid:
      return "entry does not decode";
    case hook::BuildStatus::truncated:
      return "entry cut off by unreadable memory";
    case hook::BuildStatus::ok:
      break;
  }
  // The patch may start in executable memory and end on a page that is not, so its last byte is
  // the one tested.
  if (!os::is_executable(entry + t.patch_size - 1)) return "patch runs out of executable memory";
  return {};
}

std::string not_switched_reason(const void* target) {
  const auto* entry = static_cast<const std::uint8_t*>(target);
  const hook::PaddingCheck padding = hook::check_padding_before(hook::internal::lead_before(entry));
  if (padding.verdict != hook::PaddingVerdict::unreached)
    return hook::padding_verdict_text(padding.verdict);
  hook::Instruction first;
  const std::size_t available = os::readable_bytes(entry, 64);
  if (hook::decode(entry, available, address_of(entry), first) == hook::DecodeStatus::ok &&
      first.length < hook::kShortJumpSize) {
    return "1-byte first instruction";
  }
  if (address_of(entry) % 64 == 63) return "first 2 bytes cross a cache line";
  return "instructions over the first 5 bytes not relocatable for a switch";
}

// The code holds the address of the slot, not its content, so a new trampoline takes effect
// without rewriting the stub. The slot must therefore outlive the stub. Only rax is changed, which
// carries no argument in the Windows x64 convention, so arguments and stack reach the original as
// the caller left them.
void* make_pass_through_stub(void* const* trampoline_slot) {
  auto* p = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (p == nullptr) return nullptr;
  const std::uint8_t code[] = {
      0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  // mov rax, imm64 (trampoline_slot)
      0xFF, 0x20,                          // jmp qword [rax]
  };
  std::memcpy(p, code, sizeof code);
  const auto slot = address_of(trampoline_slot);
  // The immediate follows the two opcode bytes 48 B8.
  std::memcpy(p + 2, &slot, sizeof slot);
  DWORD old = 0;
  // The page is written first and made executable afterwards, so it is never both at once.
  VirtualProtect(p, 0x1000, PAGE_EXECUTE_READ, &old);
  FlushInstructionCache(GetCurrentProcess(), p, 0x1000);
  return p;
}

std::string check_trampoline(const std::uint8_t* target, const hook::internal::HookView& view) {
  const hook::Trampoline& t = view.built;
  const std::uint8_t* tramp = view.trampoline;
  const std::uint64_t tramp_address = address_of(tramp);

  // The entry decoded afresh must give the instructions the builder relocated.
  hook::Instruction original[hook::kMaxRelocated];
  const std::size_t readable = os::readable_bytes(target, 64);
  std::size_t count = 0;
  std::size_t offset = 0;
  // A switched entry moves as many (its jump lies in the padding, its 2-byte
  // store at the entry): its trampoline returns past any later 5-byte jump there.
  while (offset < hook::kPatchSize && count < hook::kMaxRelocated && offset < readable) {
    if (hook::decode(target + offset, readable - offset, address_of(target) + offset,
                     original[count]) != hook::DecodeStatus::ok) {
      return "entry does not decode at +" + hex(offset);
    }
    if (t.old_offset[count] != offset) return "instruction " + std::to_string(count) + " misplaced";
    offset += original[count].length;
    if (original[count++].ends_flow) break;
  }
  if (count != t.count)
    return "relocated " + std::to_string(t.count) + " of " + std::to_string(count) +
           " instructions";
  if (offset != t.copied) return "copied bytes differ";

  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const hook::Instruction& o = original[i];
    const std::uint8_t* from = target + t.old_offset[i];
    if (t.new_offset[i] != at) return "instruction " + std::to_string(i) + " not where expected";
    const std::uint8_t* to = tramp + at;
    const std::uint64_t to_address = tramp_address + at;
    const std::string which = "instruction " + std::to_string(i) + ": ";
    std::size_t size = 0;
    if (o.branch != hook::BranchKind::none &&
        !(o.target >= address_of(target) && o.target - address_of(target) < t.copied)) {
      if (!is_absolute_form(o, to, size))
        return which + "branch not rewritten to its absolute form";
      at += size;
      continue;
    }
    hook::Instruction n;
    if (hook::decode(to, t.size - at, to_address, n) != hook::DecodeStatus::ok) {
      return which + "does not decode in the trampoline";
    }
    if (n.length != o.length) return which + "length differs";
    if (o.branch != hook::BranchKind::none) {
      // A branch within the copied bytes must land on the copy of its target.
      const std::uint64_t old_rel = o.target - address_of(target);
      std::size_t j = 0;
      while (j < count && t.old_offset[j] != old_rel) ++j;
      if (j == count || n.branch != o.branch || n.target != tramp_address + t.new_offset[j]) {
        return which + "internal branch re-targeted wrongly";
      }
    } else if (o.rip_relative) {
      if (!n.rip_relative || rip_target(to, n, to_address) !=
                                 rip_target(from, o, address_of(target) + t.old_offset[i])) {
        return which + "rip-relative operand points elsewhere";
      }
    } else if (std::memcmp(to, from, o.length) != 0) {
      return which + "bytes differ";
    }
    at += n.length;
  }
  if (!original[count - 1].ends_flow) {
    if (!is_absolute_jump(tramp + at, address_of(target) + t.copied)) return "no jump back";
    at += 14;
  }
  if (at != t.size) return "trampoline size differs";
  return {};
}

// The stub must be one that reads this same trampoline_slot, since create stores the trampoline
// there and the stub jumps to whatever the slot holds.
ProbeResult probe_function(void* target, void* stub, void** trampoline_slot) {
  auto* entry = static_cast<std::uint8_t*>(target);
  std::uint8_t before[32];
  // Near the end of readable memory fewer than 32 bytes are saved; later comparisons use the same
  // n.
  const std::size_t n = os::readable_bytes(entry, sizeof before);
  std::memcpy(before, entry, n);
  // The padding a hook with a lead writes its jump into.
  std::uint8_t padding[hook::kPatchSize] = {};
  // A function can start where nothing before it is readable; the padding is then left out of the
  // comparison.
  const bool padding_readable =
      os::readable_bytes(entry - sizeof padding, sizeof padding) == sizeof padding;
  if (padding_readable) std::memcpy(padding, entry - sizeof padding, sizeof padding);
  // A switched hook's jump stays in the padding after a disable and a remove,
  // and must still lead to its relay, until a freeze puts the padding back.
  const std::uint8_t* relay = nullptr;
  const auto padding_leads_to_relay = [&] {
    const std::uint8_t* jump = entry - sizeof padding;
    // Only addresses are compared and the relay is never read, so this can still be asked after
    // the hook is removed.
    return relay != nullptr && jump[0] == 0xE9 &&
           address_of(jump) + 5 +
                   static_cast<std::uint64_t>(static_cast<std::int64_t>(read_i32(jump + 1))) ==
               address_of(relay);
  };
  const auto restored = [&] {
    // The entry has to match exactly, while the padding may instead hold the jump to the relay.
    // Until relay is set, the padding must be unchanged too.
    return std::memcmp(before, entry, n) == 0 &&
           (!padding_readable ||
            std::memcmp(padding, entry - sizeof padding, sizeof padding) == 0 ||
            padding_leads_to_relay());
  };
  const DWORD protection = protection_of(entry);

  const MH_STATUS created = MH_CreateHook(target, stub, trampoline_slot);
  if (created == MH_ERROR_UNSUPPORTED_FUNCTION) {
    if (!restored()) return failed("refused, but bytes changed");
    std::string why = refusal_reason(entry);
    if (why.empty()) return failed("refused for no documented reason");
    return {Outcome::unsupported, {}, std::move(why), false, {}};
  }
  if (created != MH_OK) return failed(std::string("create: ") + MH_StatusToString(created));
  hook::internal::HookView view{};
  // The slot and the engine's record must agree, because the stub runs what the slot names while
  // the checks read what the record names.
  if (!hook::internal::hook_view(target, view) || *trampoline_slot != view.trampoline) {
    return failed("created hook not visible");
  }
  // The same condition by which check_trampoline expects a single moved instruction; from here on
  // a jump left in the padding is accepted.
  if (view.built.lead != 0 && view.built.copied >= hook::kShortJumpSize) relay = view.relay;
  std::string why = check_trampoline(entry, view);
  if (!why.empty()) {
    MH_RemoveHook(target);
    return failed("trampoline: " + why);
  }

  const MH_STATUS enabled = MH_EnableHook(target);
  if (enabled != MH_OK) {
    MH_RemoveHook(target);
    return failed(std::string("enable: ") + MH_StatusToString(enabled));
  }
  why = check_patch(entry, view, stub);
  // The saved bytes are asked, since the entry itself now holds the patch.
  if (why.empty() && is_lone_ret(before, n)) why = call_through(target, trampoline_slot);
  // Findings are collected in why instead of being returned, so that the hook is disabled before a
  // failure is reported.
  if (protection_of(entry) != protection) why = "protection changed while enabled";
  if (writable_and_executable(protection_of(view.relay))) why = "relay page writable";
  const MH_STATUS disabled = MH_DisableHook(target);
  if (disabled != MH_OK) return failed(std::string("disable: ") + MH_StatusToString(disabled));
  if (!why.empty()) {
    MH_RemoveHook(target);
    return failed(why);
  }
  if (!restored()) {
    MH_RemoveHook(target);
    return failed("bytes not restored by disable");
  }
  // Runs the function directly from its restored entry, with no hook enabled.
  if (is_lone_ret(before, n)) reinterpret_cast<void (*)()>(target)();
  const MH_STATUS removed = MH_RemoveHook(target);
  if (removed != MH_OK) return failed(std::string("remove: ") + MH_StatusToString(removed));
  if (!restored()) return failed("bytes not restored by remove");
  if (protection_of(entry) != protection) return failed("protection not restored");
  if (relay != nullptr) return {Outcome::hooked, {}, {}, true, {}};
  // Asked after the remove, when the entry holds its own first instruction again and not the
  // patch.
  return {Outcome::hooked, {}, {}, false, not_switched_reason(entry)};
}

}  // namespace probe
