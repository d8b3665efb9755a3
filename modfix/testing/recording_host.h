// Test-only recording host, the double of the host seam: stand-ins for the
// host's log function, its `log_info` (original and two trampolines) and
// `continue_game`, the two key texts in writable buffers, and the host's side
// of a game load and a console line. It runs over the engine's double
// (hook/testing/mh_double.h) and writes everything it sees into that double's
// transcript, so host lines and engine calls stand in one sequence.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hook/testing/mh_double.h"

namespace modfix::testing {

/// The engine calls and host lines of the test so far, in order.
std::vector<std::string>& transcript();

/// The five states of the console watch, plus the hook's presence.
struct WatchState {
  bool hook_exists;
  bool hook_enabled;
  bool line_primed;
  bool mod_found;
  std::string trampoline;  ///< name of what trampoline_log_info holds
  std::string fuel_key;
  std::string energy_key;
  bool operator==(const WatchState&) const = default;
};

/// Readable failure output for WatchState.
std::ostream& operator<<(std::ostream& out, const WatchState& state);

enum class Watch { idle, unprimed, primed, found_unprimed, found_primed };
enum class Hook { absent, disabled, enabled };
enum class Keys { host, mod };

/// The state a test expects: `watch` gives the flags, `hook` the hook's presence.
WatchState expected(Watch watch, Hook hook, const char* trampoline, Keys keys);

/// The host's log function: records "log <type>: <text>".
void host_log(std::int32_t type, const char* text);

/// A stand-in for the host's variadic `log_info`: formats with vsnprintf and
/// records the line under its name ("host", "t1" or "t2" for Id 0, 1, 2).
template <std::uint64_t Id>
std::uint64_t log_info_stand_in(const char* format, ...);

/// The host's own `log_info` and the two trampolines the engine's double hands
/// out (named "t1" and "t2" in the transcript).
inline constexpr auto log_info_original = &log_info_stand_in<0>;
inline constexpr auto log_info_trampoline_1 = &log_info_stand_in<1>;
inline constexpr auto log_info_trampoline_2 = &log_info_stand_in<2>;

/// What the last call of any `log_info` stand-in answered.
std::uint64_t last_log_info_result();
/// What `continue_game` answers for `arg`.
std::uintptr_t continue_game_answer(std::uintptr_t arg);

/// Fresh plugin state and engine as start-up leaves them (the engine
/// initialised, no hook), an empty transcript; the key buffers hold `fuel` and
/// `energy` followed by a NUL and a sentinel tail.
void reset(const char* fuel = "txt.adv_fuel", const char* energy = "txt.adv_energy");

/// Puts the watch into `watch` directly. A present hook is enabled and uses the
/// trampoline "t2", so the next creation hands out "t1".
void enter(Watch watch);

/// Everything a test compares after an event.
WatchState observe();

/// The key buffers' bytes after the key text: must stay NUL and the sentinel.
bool key_tails_intact();

/// The host's game load: its hooked `continue_game` runs the detour.
std::uintptr_t load_game(std::uintptr_t arg);

/// Set by a test: allocations fail from the end of the next host line until
/// the host log is next called.
extern bool fail_allocations_after_line;
/// Read by the test's operator new.
extern bool fail_allocations;

/// The host writing one console line: through the detour while the hook is
/// enabled (called the way the host calls its variadic `log_info`), else
/// straight into the host's own function.
template <typename... Args>
std::uint64_t console(const char* format, Args... args) {
  using variadic_log_info = std::uint64_t (*)(const char*, ...);
  void* detour =
      hook::testing::engine().active_detour(reinterpret_cast<const void*>(log_info_original));
  const std::uint64_t result = detour == nullptr
                                   ? log_info_original(format, args...)
                                   : reinterpret_cast<variadic_log_info>(detour)(format, args...);
  fail_allocations = false;
  fail_allocations_after_line = false;
  return result;
}

}  // namespace modfix::testing
