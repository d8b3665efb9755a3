#include "modfix/testing/recording_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "modfix/console_watch.h"
#include "modfix/game_load.h"
#include "modfix/plugin_state.h"

namespace modfix::testing {

bool fail_allocations_after_line = false;
bool fail_allocations = false;

namespace {

using hook::testing::engine;

// Six bytes by sizeof: the NUL that ends the key text, the four letters and the literal's own NUL.
constexpr char kTail[] = "\0TAIL";
constexpr std::size_t kKeyBuffer = 32;
char fuel_key[kKeyBuffer];
char energy_key[kKeyBuffer];
std::uint64_t last_result = 0;
std::uint64_t calls = 0;

// The text may have at most 26 characters, as the six tail bytes must also fit. With
// "txt.adv_fuel" (12 characters) the tail fills bytes 12 to 17 and 'x' the rest.
void fill_key(char* buffer, const char* text) {
  std::memset(buffer, 'x', kKeyBuffer);
  const std::size_t length = std::strlen(text);
  std::memcpy(buffer, text, length);
  std::memcpy(buffer + length, kTail, sizeof kTail);
}

// Looks for the tail where the text now ends, so a key overwritten with a longer or shorter one
// fails the comparison.
bool tail_intact(const char* buffer) {
  const std::size_t length = std::strlen(buffer);
  return std::memcmp(buffer + length, kTail, sizeof kTail) == 0;
}

std::uint64_t record_line(const char* who, std::uint64_t id, const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  transcript().push_back(std::string(who) + ": " + line);
  // The third call overall, made through t2, answers 3002. reset() leaves the counter running, so
  // compare with last_log_info_result() instead of fixed numbers.
  last_result = ++calls * 1000 + id;
  // Switched on only after the line is recorded, because the transcript itself allocates; it fires
  // once.
  if (fail_allocations_after_line) {
    fail_allocations_after_line = false;
    fail_allocations = true;
  }
  return last_result;
}

std::uintptr_t continue_game_original(std::uintptr_t arg) {
  // Captures the key texts as they stand when the original is entered.
  transcript().push_back("continue_game(" + std::to_string(arg) + ") keys " + fuel_key + " " +
                         energy_key);
  return continue_game_answer(arg);
}

}  // namespace

std::vector<std::string>& transcript() {
  return engine().transcript();
}

void host_log(std::int32_t type, const char* text) {
  // Must come first: building the transcript line allocates.
  fail_allocations = false;
  transcript().push_back("log " + std::to_string(type) + ": " + text);
}

template <std::uint64_t Id>
std::uint64_t log_info_stand_in(const char* format, ...) {
  static constexpr const char* kWho[] = {"host", "t1", "t2"};
  static_assert(Id < std::size(kWho));
  va_list args;
  va_start(args, format);
  const std::uint64_t result = record_line(kWho[Id], Id, format, args);
  va_end(args);
  return result;
}
// The template's body is visible only here, so the header's three function pointers need these
// instantiations to link.
template std::uint64_t log_info_stand_in<0>(const char*, ...);
template std::uint64_t log_info_stand_in<1>(const char*, ...);
template std::uint64_t log_info_stand_in<2>(const char*, ...);

std::uint64_t last_log_info_result() {
  return last_result;
}

std::uintptr_t continue_game_answer(std::uintptr_t arg) {
  return arg * 3 + 1;
}

void reset(const char* fuel, const char* energy) {
  auto* log_info = reinterpret_cast<void*>(log_info_original);
  auto* t1 = reinterpret_cast<void*>(log_info_trampoline_1);
  auto* t2 = reinterpret_cast<void*>(log_info_trampoline_2);
  engine().reset();
  engine().preset_initialized();
  engine().set_trampolines({t1, t2});
  engine().name(log_info, "log_info");
  engine().name(t1, "t1");
  engine().name(t2, "t2");
  engine().name(reinterpret_cast<void*>(&log_info_detour), "log_info_detour");
  engine().name(&g_plugin_state.trampoline_log_info, "&trampoline_log_info");

  fill_key(fuel_key, fuel);
  fill_key(energy_key, energy);
  fail_allocations_after_line = false;
  fail_allocations = false;

  g_plugin_state = PluginState{};
  g_plugin_state.host_log = &host_log;
  g_plugin_state.log_info_address = static_cast<std::uint8_t*>(log_info);
  g_plugin_state.fuel_key_address = reinterpret_cast<std::uint8_t*>(fuel_key);
  g_plugin_state.energy_key_address = reinterpret_cast<std::uint8_t*>(energy_key);
  g_plugin_state.trampoline_continue_game = reinterpret_cast<void*>(&continue_game_original);
}

// For idle this clears just the two flags; an earlier hook and trampoline stay, so start from
// reset().
void enter(Watch watch) {
  PluginState& s = g_plugin_state;
  const bool armed = watch != Watch::idle;
  s.line_primed = watch == Watch::primed || watch == Watch::found_primed;
  s.mod_found = watch == Watch::found_unprimed || watch == Watch::found_primed;
  if (!armed) return;
  auto* t2 = reinterpret_cast<void*>(log_info_trampoline_2);
  engine().preset_hook(s.log_info_address, reinterpret_cast<void*>(&log_info_detour), true);
  s.trampoline_log_info = t2;
  engine().set_trampolines({reinterpret_cast<void*>(log_info_trampoline_1), t2});
}

// The mod's keys match the host's in length, 12 and 14 characters, so a swap in place leaves the
// tails where they were.
WatchState expected(Watch watch, Hook hook, const char* trampoline, Keys keys) {
  const bool mod = keys == Keys::mod;
  return WatchState{hook != Hook::absent,
                    hook == Hook::enabled,
                    watch == Watch::primed || watch == Watch::found_primed,
                    watch == Watch::found_unprimed || watch == Watch::found_primed,
                    trampoline,
                    mod ? "txt.kovifuel" : "txt.adv_fuel",
                    mod ? "txt.kovi_efuel" : "txt.adv_energy"};
}

// Key texts are copied up to their first NUL; damage beyond it shows only in key_tails_intact().
WatchState observe() {
  const PluginState& s = g_plugin_state;
  return WatchState{engine().hook_exists(s.log_info_address),
                    engine().hook_enabled(s.log_info_address),
                    s.line_primed,
                    s.mod_found,
                    engine().pointer_name(s.trampoline_log_info),
                    fuel_key,
                    energy_key};
}

std::ostream& operator<<(std::ostream& out, const WatchState& state) {
  return out << "{hook "
             << (state.hook_exists ? (state.hook_enabled ? "enabled" : "disabled") : "absent")
             << ", primed " << state.line_primed << ", found " << state.mod_found << ", trampoline "
             << state.trampoline << ", keys " << state.fuel_key << " " << state.energy_key << "}";
}

bool key_tails_intact() {
  return tail_intact(fuel_key) && tail_intact(energy_key);
}

// Enters the detour directly, without consulting the hook table.
std::uintptr_t load_game(std::uintptr_t arg) {
  return continue_game_detour(arg);
}

}  // namespace modfix::testing
