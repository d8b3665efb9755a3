// The texts the game-load detour and the console watch hand to the host log,
// written once: modfix logs them, and the player's text (README-player.txt)
// quotes them, which a test checks against this file.
#pragma once

namespace modfix {

/// A game load begins: the mod scan starts.
inline constexpr char kStartingScan[] = "[KOVI-RovIzo] Starting Mod Scan...";
/// The console watch could not be placed for this load.
inline constexpr char kCreateFailed[] = "[KOVI-RovIzo] Failed to create hook: 'log_info'";
inline constexpr char kEnableFailed[] = "[KOVI-RovIzo] Failed to enable hook";
/// One line per listed mod: this prefix, the mod's display name, a closing quote.
inline constexpr char kCheckingModPrefix[] = "[KOVI-RovIzo] Checking Mod: '";
/// The target mod is listed: both key texts now hold the mod's keys.
inline constexpr char kFoundMod[] =
    "[KOVI-RovIzo] Found mod: 'KOVI - Velmora Tansik Orvelumbra' | Patch Applied";
/// The end of a load: the console watch withdrawn, and its failures.
inline constexpr char kDisableFailed[] =
    "[KOVI-RovIzo] Failed to disable hook | Expect random crashes";
inline constexpr char kRemoveFailed[] =
    "[KOVI-RovIzo] Failed to remove hook | Expect random crashes";
inline constexpr char kHookDisabled[] = "[KOVI-RovIzo] Console Hook Disabled";
/// The end of a load without the target mod.
inline constexpr char kModNotFound[] =
    "[KOVI-RovIzo] Mod: 'KOVI - Velmora Tansik Orvelumbra' was not found | Patch wont be applied";

}  // namespace modfix
