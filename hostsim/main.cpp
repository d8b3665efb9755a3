// hostsim.exe: the simulated host game. Loads a plugin the way the game does
// and runs a scenario of game loads, console lines and checks.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostsim/host_os.h"
#include "hostsim/localisation.h"
#include "hostsim/output.h"
#include "hostsim/runner.h"
#include "hostsim/scenario.h"
#include "hostsim/sdk_host.h"

namespace hostsim {

namespace {

// Printed verbatim by --help. It repeats facts held in code, such as kMaxLogArgs, the ExitCode
// numbers and the default plugin's name in main, so a change to one of those needs the same change
// here.
constexpr std::string_view kHelp = R"(usage: hostsim.exe [--plugin PATH] SCENARIO
       hostsim.exe --help

Runs SCENARIO ('-' reads standard input) as the game would: the plugin
(default: KOVI-RovIzo.dll next to hostsim.exe) is loaded at the first "init".

Scenario: JSON Lines, one operation per line; blank lines and lines starting
with '#' are skipped. The whole scenario is checked before anything runs.
  {"op":"init"}                  load the plugin if needed, call init
                                 (optional "version": SDK version, default 65536;
                                 "log":false: no log function for the plugin)
  {"op":"shutdown"}              call scs_telemetry_shutdown
  {"op":"unload"}                unload the plugin (FreeLibrary)
  {"op":"continue","mods":[M...]}  one call of continue_game; M sets the HUD's mods
  {"op":"load","save":"S","mods":[M...]}
                                 a whole game load: continue_game, then the load's
                                 console lines, one "[mods]" line per mod, and last
                                 "[bullet] Starting physics server: Bullet"
  {"op":"log","format":"F","args":[...]}
                                 one call of log_info; args: strings, integers or
                                 null, at most 15, fitting F's directives
  {"op":"keys"}                  what the HUD shows now
  {"op":"poke","target":T,"hex":"48 89"} or "text":"..."
                                 overwrite bytes at T (continue_game, log_info,
                                 fuel_key, energy_key); a key takes exactly its length
  {"op":"threads","count":N,"lines":L}  N threads writing L console lines each
  {"op":"join"}                  wait for those threads
  {"op":"image"}                 image base, size and the four places' offsets
  {"op":"noaccess"}              make the image's page between code and key
                                 texts no-access for the rest of the run
  {"op":"guard"}                 make that page a guard page for the rest of the run
  {"op":"memory"}                committed private memory, and its executable part
  M is {"name":"display name","package":"file.scs","texts":{"key":"text"}}
  ("texts" optional).

Run as the game: as eurotrucks2.exe (in an installed game's bin\win_x64) and
without --plugin, it loads every DLL in the folder plugins beside it, in
name order, as the game does, and writes the game's log as well: each console
line and each plugin log line, as its text alone, to game.log.txt in the
folder "Eurotrucks 2" of the user's Documents, made anew at every start.

Output: one line per event, a tag, a tab, the text:
  sdk.message / sdk.warning / sdk.error / sdk.N   plugin log line of type 0/1/2/N
  console    a console line as log_info formatted it
  hud        fuel_key=K fuel=TEXT energy_key=K energy=TEXT
  host       init -> N, shutdown, unload, shutdown skipped: no plugin loaded,
             unload skipped: no plugin loaded, image base=... (hex offsets),
             memory committed=B executable=B (decimal bytes)

Exit: 0 done, 2 bad command line or scenario (nothing ran), 3 plugin or export
missing, 4 a host check failed (e.g. continue_game answered a wrong value),
5 run as the game: its log cannot be written (nothing ran).
)";

// The game as installed: its executable's name, the folder beside it that it
// loads its plugins from, and where in the user's Documents it keeps its log.
constexpr std::string_view kGameExe = "eurotrucks2.exe";
// These are bare names without separators; find_game_plugins and open_game_log add the separators
// when they build the paths.
constexpr char kGamePlugins[] = "plugins";
constexpr char kGameDocuments[] = "Eurotrucks 2";
constexpr char kGameLog[] = "game.log.txt";

// Decides by the executable's file name alone, so a copy of the host under the game's name behaves
// as the game wherever it lies.
bool runs_as_game() {
  const std::string path = os_exe_path();
  const auto cut = path.find_last_of("\\/");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // Lower-casing makes "EuroTrucks2.EXE" match, and requires kGameExe to stay in lower case. The
  // cast to unsigned char matters because tolower is undefined for negative values other than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == kGameExe;
}

// The plugins the game loads: every DLL in its plugins folder, by name.
int find_game_plugins(std::vector<std::string>& paths) {
  // os_exe_folder already ends in a separator, so the name follows directly.
  const std::string folder = os_exe_folder() + kGamePlugins;
  std::vector<std::string> names;
  std::string error;
  if (!os_list_files(folder, "*.dll", names, error)) {
    emit_error("cannot list the plugins in '" + folder + "': " + error);
    return kExitPlugin;
  }
  // os_list_files reports a missing folder as an empty list, so this covers both a missing folder
  // and one without DLLs.
  if (names.empty()) {
    emit_error("no plugin in '" + folder + "': the game would run without one");
    return kExitPlugin;
  }
  // The system's listing order is not guaranteed to be sorted. This compares byte values, so
  // "B.dll" comes before "a.dll", and the result is the order in which the plugins are loaded and
  // initialised.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) paths.push_back(folder + "\\" + name);
  return kExitOk;
}

// Creates the log inside the Documents folder, which has to be found first; either failure ends
// the start with kExitGameLog.
int open_game_log() {
  std::string error;
  const std::string documents = os_documents_folder(error);
  if (documents.empty()) {
    emit_error("cannot find the user's Documents folder: " + error);
    return kExitGameLog;
  }
  void* log = os_create_file(documents + "\\" + kGameDocuments, kGameLog, error);
  if (log == nullptr) {
    emit_error("cannot write the game's log: " + error);
    return kExitGameLog;
  }
  // From here on emit_line copies console and plugin lines to this file, so it must be set before
  // the scenario runs or the first lines would be missing.
  set_game_log(log);
  return kExitOk;
}

// Answers the exit code, so a caller can report and leave in one return statement.
int usage_error(const std::string& text) {
  emit_error(text + " (see --help)");
  return kExitBadScenario;
}

}  // namespace

}  // namespace hostsim

// Works in stages: read the arguments, parse and check the whole scenario, choose the plugins,
// then run. Every return before run_scenario leaves the scenario unstarted, which the exit codes
// for a bad scenario and an unwritable game log promise.
int main(int argc, char** argv) {
  using namespace hostsim;
  std::string plugin;
  std::string scenario_path;
  // Arguments are judged from left to right and the first decisive one wins: "--help x y" prints
  // the help, while "x y --help" fails at y. Options may stand before or after the scenario.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Goes straight to standard output, because emit_line would put a tag in front.
      os_write_stdout(kHelp.data(), kHelp.size());
      return kExitOk;
    }
    if (arg == "--plugin") {
      if (i + 1 >= argc) return usage_error("--plugin needs a path");
      // Takes the next argument as it stands, even one that starts with '-'. If the option is
      // repeated, the last path counts.
      plugin = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return usage_error("unknown option '" + std::string(arg) + "'");
    } else if (scenario_path.empty()) {
      // A lone "-" arrives here too, since the option branch asks for more than one character; it
      // later selects standard input.
      scenario_path = arg;
    } else {
      return usage_error("one scenario only");
    }
  }
  if (scenario_path.empty()) return usage_error("no scenario given");

  Scenario scenario;
  if (scenario_path == "-") {
    scenario = parse_scenario(std::cin);
  } else {
    std::error_code ec;
    // The overload with an error code does not throw. A status that cannot be read matches neither
    // check below and is left to the attempt to open the file.
    const auto status = std::filesystem::status(scenario_path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
      return usage_error("no scenario '" + scenario_path + "': there is no such file");
    if (status.type() == std::filesystem::file_type::directory)
      return usage_error("scenario '" + scenario_path + "' is a folder, not a file");
    // Binary mode hands the parser the file's bytes without line-end translation.
    std::ifstream file(scenario_path, std::ios::binary);
    if (!file) return usage_error("cannot open scenario '" + scenario_path + "'");
    scenario = parse_scenario(file);
  }
  // A scenario with an error carries no operations, so this has to be checked before anything is
  // loaded.
  if (!scenario.error.empty()) {
    emit_error((scenario_path == "-" ? std::string("<stdin>") : scenario_path) + ": " +
               scenario.error);
    return kExitBadScenario;
  }

  std::vector<std::string> plugins;
  // An explicit --plugin comes first and also switches off playing the game, so no plugins folder
  // is searched and no game log is opened, whatever the executable is called.
  if (!plugin.empty()) {
    plugins.push_back(plugin);
  } else if (!runs_as_game()) {
    plugins.push_back(os_exe_folder() + "KOVI-RovIzo.dll");
  } else {
    // Plugins are looked up before the log is opened, because opening empties it: a start that
    // finds no plugin leaves the previous log as it was.
    if (const int code = find_game_plugins(plugins); code != kExitOk) return code;
    if (const int code = open_game_log(); code != kExitOk) return code;
  }
  // This just stores the paths; the DLLs are loaded at the first init operation.
  sdk_set_plugin_paths(std::move(plugins));
  // Must come before the scenario: it copies the key texts as they stand in the image, and a poke
  // or a plugin may change them later.
  localisation_init();
  return run_scenario(scenario);
}
