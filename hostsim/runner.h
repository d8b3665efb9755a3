// Runs a parsed scenario, operation by operation, on the main thread.
#pragma once

#include "hostsim/scenario.h"

namespace hostsim {

/// Exit codes of hostsim.
enum ExitCode : int {
  kExitOk = 0,
  kExitBadScenario = 2,  ///< the scenario or the command line is wrong; nothing ran
  kExitPlugin = 3,       ///< the plugin or one of its exports could not be loaded
  kExitHostFault = 4,    ///< a host check failed (continue_game's answer, a poke)
  kExitGameLog = 5,      ///< run as the game: its log cannot be written; nothing ran
};

/// Runs every operation of `scenario` and answers the exit code.
int run_scenario(const Scenario& scenario);

}  // namespace hostsim
