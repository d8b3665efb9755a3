#include "hook/records.h"

namespace hook {

Engine engine;

std::uint32_t slot_bit(const Hook& h) noexcept {
  const auto index = static_cast<std::size_t>(h.slot - engine.blocks[h.block].base) / engine.page;
  return std::uint32_t{1} << index;
}

Hook* find_live_locked(const void* target) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    Hook& h = engine.hooks[i];
    if (h.state == State::live && h.target == target) return &h;
  }
  return nullptr;
}

// Whether a live hook writes or relies on any of the bytes [begin, begin + size).
bool overlaps_live_patch_locked(const std::uint8_t* begin, std::size_t size,
                                const Hook* except) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    const Hook& h = engine.hooks[i];
    if (&h == except) continue;
    // A removed switched hook's jump may stay in the padding, and threads on it.
    if (h.state == State::removed && h.lead_written && begin < h.target &&
        jump_site(h) < begin + size) {
      return true;
    }
    if (h.state != State::live) continue;
    if (begin < h.target + entry_span(h.trampoline) && jump_site(h) < begin + size) return true;
  }
  return false;
}

// Lists a whole record, in a free one or after the last: every walk over the
// records reads each one listed, so none is listed before it is whole.
bool list_record_locked(const Hook& whole) noexcept {
  for (std::size_t i = 0; i < engine.hook_count; ++i) {
    if (engine.hooks[i].state != State::free) continue;
    engine.hooks[i] = whole;
    return true;
  }
  if (!reserve_one(engine.hooks, engine.hook_count, engine.hook_capacity)) return false;
  engine.hooks[engine.hook_count++] = whole;
  return true;
}

}  // namespace hook
