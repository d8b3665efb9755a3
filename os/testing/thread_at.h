// Test helper: waits, by freezing the other threads again and again, until one
// of them stands at a given instruction; never part of the product.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "os/threads.h"

namespace os::testing {

/// Freezes the other threads until one of them stands at `ip` (500 tries,
/// 2 ms apart); answers whether one did. With `move_to`, that thread is sent
/// there, and the answer is whether the move succeeded.
inline bool thread_at(const void* ip, const void* move_to = nullptr) {
  for (int tries = 0; tries < 500; ++tries) {
    Frozen frozen;
    if (!freeze_other_threads(frozen)) return false;
    bool found = false;
    for (std::size_t i = 0; i < frozen.count; ++i) {
      FrozenThread& t = frozen.threads[i];
      if (!t.has_ip || t.ip != reinterpret_cast<std::uint64_t>(ip)) continue;
      found = move_to == nullptr ||
              static_cast<bool>(set_ip(t, reinterpret_cast<std::uint64_t>(move_to)));
    }
    unfreeze(frozen);
    if (found) return true;
    Sleep(2);
  }
  return false;
}

}  // namespace os::testing
