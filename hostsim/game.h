// Game loads: the host's load routine calls continue_game directly and checks
// its answer; continue_game calls back into the game-load work.
#pragma once

#include <string>
#include <vector>

#include "hostsim/scenario.h"

namespace hostsim {

/// One game load as the host starts it.
struct GameLoad {
  std::string save;
  std::vector<ModSpec> mods;
  bool write_console = false;  ///< write the load's console lines (a whole `load`)
};

/// Runs one game load through continue_game. False, with a report on
/// standard error, when continue_game's answer is not the expected one.
bool run_game_load(const GameLoad& load);

/// One line that a background thread writes through log_info.
void write_thread_line(unsigned thread, unsigned line);

}  // namespace hostsim
