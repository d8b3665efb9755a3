// What the plugin looks for in the host's image, written once: the entry
// bytes of the two host functions it hooks and the four key texts. Start-up,
// the console watch, the game-load detour, hostsim's tests, the tools and the
// benchmarks all read these; every text is checked when compiled.
#pragma once

#include <string_view>

#include "scan/byte_pattern.h"

namespace sdk {

/// The host's own key texts, as they stand in its image (NUL-terminated).
inline constexpr char kHostFuelKey[] = "txt.adv_fuel";
inline constexpr char kHostEnergyKey[] = "txt.adv_energy";
/// The mod's key texts that the patch writes in their place.
inline constexpr char kModFuelKey[] = "txt.kovifuel";
inline constexpr char kModEnergyKey[] = "txt.kovi_efuel";

// A key text is patched in place over the other of its pair: same length, so
// the host's NUL stays where it is.
static_assert(sizeof kHostFuelKey == sizeof kModFuelKey);
static_assert(sizeof kHostEnergyKey == sizeof kModEnergyKey);
static_assert(sizeof kHostFuelKey - 1 == 12 && sizeof kHostEnergyKey - 1 == 14);

/// The entry of the host's `continue_game`.
inline constexpr scan::Signature kContinueGameSignature{"48 89 4C 24 08 55 41 55 48 8D 6C 24 C8"};
/// The entry of the host's variadic console logger `log_info`.
inline constexpr scan::Signature kLogInfoSignature{
    "48 89 4C 24 08 48 89 54 24 10 4C 89 44 24 18 4C 89 4C 24 20 48 83 EC 28 48 8B D1 4C 8D 44 24 "
    "38 B9 01 00 00 00"};
/// The host's fuel and energy key texts.
inline constexpr scan::Signature kHostFuelKeySignature{"74 78 74 2E 61 64 76 5F 66 75 65 6C"};
inline constexpr scan::Signature kHostEnergyKeySignature{
    "74 78 74 2E 61 64 76 5F 65 6E 65 72 67 79"};
/// The mod's key texts, which an earlier run in the same process may have
/// left in the host keys' place.
inline constexpr scan::Signature kModFuelKeySignature{"74 78 74 2E 6B 6F 76 69 66 75 65 6C"};
inline constexpr scan::Signature kModEnergyKeySignature{
    "74 78 74 2E 6B 6F 76 69 5F 65 66 75 65 6C"};

static_assert(kContinueGameSignature.length() == 13);
static_assert(kLogInfoSignature.length() == 37);
static_assert(kHostFuelKeySignature.spells(kHostFuelKey));
static_assert(kHostEnergyKeySignature.spells(kHostEnergyKey));
static_assert(kModFuelKeySignature.spells(kModFuelKey));
static_assert(kModEnergyKeySignature.spells(kModEnergyKey));

/// The six signatures in start-up's order of search, with what each locates.
struct NamedSignature {
  std::string_view name;  ///< "continue_game", "log_info", "fuel_key", ...
  scan::Signature signature;
};
inline constexpr NamedSignature kStartupSignatures[] = {
    {"continue_game", kContinueGameSignature}, {"log_info", kLogInfoSignature},
    {"host_fuel_key", kHostFuelKeySignature},  {"host_energy_key", kHostEnergyKeySignature},
    {"mod_fuel_key", kModFuelKeySignature},    {"mod_energy_key", kModEnergyKeySignature},
};

}  // namespace sdk
