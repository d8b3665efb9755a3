// The texts start-up and shutdown hand to the host log, written once: the
// plugin logs them, and tools/sigcheck predicts the same lines from a game
// executable on disk.
#pragma once

namespace plugin {

/// Start-up's introduction of the plugin, its first line.
inline constexpr char kBanner[] = "[KOVI-RovIzo] Bug fix for 'KOVI - Velmora Tansik Orvelumbra'";
/// Start-up's failures, each its own line.
inline constexpr char kNoContinueGame[] =
    "[KOVI-RovIzo] Unexpected Error | Unable to find the continue game function";
inline constexpr char kNoLogInfo[] =
    "[KOVI-RovIzo] Unexpected Error | Unable to find the scs_log(0, ...) function";
inline constexpr char kInitFailed[] = "[KOVI-RovIzo] Failed to init MinHook";
inline constexpr char kCreateFailed[] = "[KOVI-RovIzo] Failed to create hook: `continue_game`";
inline constexpr char kEnableFailed[] = "[KOVI-RovIzo] Failed to enable hook: `continue_game`";
inline constexpr char kNoKeyText[] =
    "[KOVI-RovIzo] Unexpected Error | Unable to find the address of 'txt.adv_fuel' OR "
    "'txt.adv_energy'";
/// The report of the four places found; each is followed by its offset.
inline constexpr char kFoundContinueGame[] =
    "[KOVI-RovIzo] Found the continue game function @ eurotrucks2.exe+";
inline constexpr char kFoundLogInfo[] =
    "[KOVI-RovIzo] Found the console logger function @ eurotrucks2.exe+";
inline constexpr char kFoundFuelKey[] = "[KOVI-RovIzo] Found 'txt.adv_fuel' @ eurotrucks2.exe+";
inline constexpr char kFoundEnergyKey[] = "[KOVI-RovIzo] Found 'txt.adv_energy' @ eurotrucks2.exe+";
/// The last line of a successful start-up, and shutdown's line.
inline constexpr char kLoaded[] = "[KOVI-RovIzo] Plugin Loaded";
inline constexpr char kUnloaded[] = "[KOVI-RovIzo] Plugin Unloaded";

}  // namespace plugin
