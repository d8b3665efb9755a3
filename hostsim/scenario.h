// The scenario language of the simulated host: JSON Lines, one operation per
// line. Parsing checks the whole scenario before anything runs.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostsim {

/// One active mod of a game: display name, package file and its own texts.
struct ModSpec {
  std::string name;
  std::string package;
  std::vector<std::pair<std::string, std::string>> texts;  ///< key, text
};

/// One argument of a `log` operation.
struct LogArg {
  enum class Kind { text, integer, null };
  Kind kind = Kind::null;
  std::string text;
  std::uint64_t integer = 0;
};

/// The four places a `poke` may overwrite.
enum class PokeTarget { continue_game, log_info, fuel_key, energy_key };

/// The operations of the scenario language ("continue" is continue_game).
enum class OpKind {
  init,
  shutdown,
  unload,
  continue_game,
  log,
  load,
  keys,
  poke,
  threads,
  join,
  image,
  noaccess,
  guard,
  memory
};

/// One scenario operation; only the members of its kind are used.
struct Op {
  OpKind kind = OpKind::init;
  int line = 0;                              ///< 1-based line in the scenario text
  std::optional<std::uint32_t> version;      ///< init
  bool log = true;                           ///< init: hand the plugin a log function
  std::vector<ModSpec> mods;                 ///< continue, load
  std::string save;                          ///< load
  std::string format;                        ///< log
  std::vector<LogArg> args;                  ///< log
  PokeTarget target = PokeTarget::fuel_key;  ///< poke
  std::vector<std::uint8_t> bytes;           ///< poke
  std::uint32_t count = 0;                   ///< threads
  std::uint32_t lines = 0;                   ///< threads
};

/// The parsed scenario, or the first error ("line N: ...") and no operations.
struct Scenario {
  std::vector<Op> ops;
  std::string error;
};

/// The most arguments a `log` operation may pass after its format.
inline constexpr std::size_t kMaxLogArgs = 15;
/// The most threads one `threads` operation may start.
inline constexpr std::uint32_t kMaxThreads = 64;

/// Bytes a poke of `target` may write: keys exactly their length, entries up
/// to the length of their fixed entry bytes (their signatures in
/// sdk/signatures.h).
std::size_t poke_max_size(PokeTarget target);
bool poke_exact_size(PokeTarget target);

/// Parses a whole scenario. Blank lines and lines starting with '#' are skipped.
Scenario parse_scenario(std::istream& in);

}  // namespace hostsim
