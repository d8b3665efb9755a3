// The host's localisation: its own table (built at start-up from the key
// texts in the image) plus the texts of the current game's active mods, and
// the HUD that shows the fuel and energy texts through the two key texts.
#pragma once

#include <string>
#include <vector>

#include "hostsim/scenario.h"

namespace hostsim {

/// Builds the host's own table: copies of the two key texts as they stand in
/// the image now, mapped to "Fuel" and "Energy". Call once before anything runs.
void localisation_init();

/// Makes `mods` the active mods of the current game.
void localisation_set_mods(std::vector<ModSpec> mods);

/// The text shown for `key`: the first active mod that has it, else the
/// host's table, else the key itself.
std::string localise(const char* key);

/// What the HUD shows now:
/// "fuel_key=<key> fuel=<text> energy_key=<key> energy=<text>", each key read
/// through the key text's address in the image.
std::string hud_line();

}  // namespace hostsim
