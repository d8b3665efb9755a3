// The freezes' turn: one at a time in the process, across every copy of this
// layer (each plugin that carries the engine), through a rendezvous that only
// this process can reach.
#pragma once

#include <cstdint>

#include "os/status.h"

namespace os {

/// How long take_freeze_turn waits for a turn held by another thread.
inline constexpr std::uint32_t kFreezeTurnWaitMs = 5'000;

/// Takes the process's freeze turn for the calling thread. The turn is an
/// unnamed mutex, found through a page of its own whose address an
/// environment variable of this process holds (KOVI_ENGINE_FREEZE_TURN_<pid in
/// hex>), published once under the process environment's own lock: no other
/// process can open or hold it. ERROR_POSSIBLE_DEADLOCK at once when the
/// calling thread holds it already (a detour of a call the freeze makes,
/// freezing through another copy), and when it does not come within
/// kFreezeTurnWaitMs; a turn whose thread ended without giving it back is
/// taken. ERROR_NOT_ENOUGH_MEMORY when the page or the mutex cannot be had.
/// Allocates, and takes the environment's lock the first time: before any
/// thread is held.
Status take_freeze_turn() noexcept;

/// Gives the turn taken by the calling thread back.
void end_freeze_turn() noexcept;

}  // namespace os
