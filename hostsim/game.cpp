#include "hostsim/game.h"

#include <cinttypes>
#include <cstdio>

#include "hostsim/entries.h"
#include "hostsim/localisation.h"
#include "hostsim/output.h"

namespace hostsim {

// The console lines of a load, in the order the game writes them: the save,
// one "[mods]" line per active mod (package, then display name), the rest of
// the start-up, and last the physics server, which ends the load.
extern "C" void hostsim_game_load(std::uint64_t game) {
  const auto& load = *reinterpret_cast<const GameLoad*>(game);
  localisation_set_mods(load.mods);
  if (!load.write_console) return;
  log_info("[sys] Loading game '%s'", load.save.c_str());
  for (const ModSpec& mod : load.mods)
    log_info("[mods] %s mounted as '%s'", mod.package.c_str(), mod.name.c_str());
  log_info("[map] %d sectors of map '%s' loaded", 214, "europe");
  log_info("[sound] %s ready, %d banks", "sound system", 12);
  log_info("[bullet] Starting physics server: Bullet");
}

bool run_game_load(const GameLoad& load) {
  const auto game = reinterpret_cast<std::uint64_t>(&load);
  const std::uint64_t answer = continue_game(game);
  if (answer == continue_game_answer(game)) return true;
  char text[160];
  std::snprintf(text, sizeof text,
                "continue_game answered %" PRIx64 " for %" PRIx64 ", expected %" PRIx64, answer,
                game, continue_game_answer(game));
  emit_error(text);
  // The transcript gets a line without the addresses, which change from run to run.
  emit_line("host", "continue_game answered a wrong value");
  return false;
}

void write_thread_line(unsigned thread, unsigned line) {
  log_info("[thread %u] line %u", thread, line);
}

}  // namespace hostsim
