/*
 * Turns keys into shown text by searching the active mods in list order, then a host table filled
 * once at start-up. Both lists live in one global without a lock, so replacing the mods must not
 * overlap with a lookup on another thread.
 */
#include "hostsim/localisation.h"

#include <cstring>
#include <utility>

#include "hostsim/entries.h"

namespace hostsim {

namespace {

struct Localisation {
  std::vector<std::pair<std::string, std::string>> host_table;
  std::vector<ModSpec> mods;
};
Localisation g_localisation;

}  // namespace

void localisation_init() {
  // The std::string copies don't follow later writes to the image: once a key text there is
  // overwritten, looking up the new spelling misses this table.
  g_localisation.host_table = {{std::string(hostsim_fuel_key), "Fuel"},
                               {std::string(hostsim_energy_key), "Energy"}};
}

void localisation_set_mods(std::vector<ModSpec> mods) {
  g_localisation.mods = std::move(mods);
}

std::string localise(const char* key) {
  for (const ModSpec& mod : g_localisation.mods)
    for (const auto& [k, text] : mod.texts)
      if (k == key) return text;
  for (const auto& [k, text] : g_localisation.host_table)
    if (k == key) return text;
  return key;
}

std::string hud_line() {
  // The HUD keeps pointers to the key texts, as the game's does.
  const char* const fuel_key = hostsim_fuel_key;
  const char* const energy_key = hostsim_energy_key;
  return std::string("fuel_key=") + fuel_key + " fuel=" + localise(fuel_key) +
         " energy_key=" + energy_key + " energy=" + localise(energy_key);
}

}  // namespace hostsim
