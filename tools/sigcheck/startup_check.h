// What the plugin's start-up would do on a host image read from disk: the
// same six searches (scan::find_pattern over sdk's signatures) in start-up's
// order and with its rules, the engine's relocator on the two hook targets,
// and the lines start-up would log. OS-free.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hook/trampoline.h"
#include "scan/function_start.h"
#include "tools/pe/pe_image.h"

namespace sigcheck {

/// Matches listed per signature; the count covers all of them.
inline constexpr std::size_t kListedMatches = 8;

/// Where one signature matches in the image.
struct SignatureMatches {
  std::string_view name;               ///< as in sdk::kStartupSignatures
  std::uint64_t count = 0;             ///< every match
  std::vector<std::uint64_t> offsets;  ///< the first kListedMatches, ascending
  /// For the two hook signatures: where the first match lies among the
  /// exception directory's functions, as start-up reads it. A match inside a
  /// function is no entry: start-up takes it for no match at all.
  scan::FunctionPlace first_place{};
};

/// Whether the engine would hook the function at `offset`, decided as
/// MH_CreateHook decides it.
struct HookCheck {
  std::string_view name;
  std::uint64_t offset = 0;
  bool accepted = false;
  std::string refused;  ///< why not, when not accepted
  hook::Trampoline built{};
};

/// The whole prediction.
struct StartupCheck {
  std::vector<std::string> log;           ///< start-up's lines, verbatim, in order
  std::string failure;                    ///< the step that fails; empty when the plugin works
  std::vector<SignatureMatches> matches;  ///< one per sdk::kStartupSignatures, in that order
  std::vector<HookCheck> hooks;           ///< continue_game, then log_info, where found
};

/// The six texts start-up searches for, in sdk::kStartupSignatures' order.
using SignatureTexts = std::array<std::string_view, 6>;

/// sdk's own texts, as the plugin is built with them.
SignatureTexts startup_texts();

/// Runs start-up's searches and the relocator over `image`: only the runs
/// the loader maps readable are searched, each as one region.
StartupCheck check_startup(const pe::Image& image);

/// The same with other signature texts (a signature ported to a new build);
/// an invalid text matches nowhere.
StartupCheck check_startup(const pe::Image& image, const SignatureTexts& texts);

/// The maintainer's report on `check`: matches with their sections (a second
/// match flagged), the hook targets with the instructions the relocator
/// moves, and the verdict.
std::string format_report(const pe::Image& image, const StartupCheck& check);

}  // namespace sigcheck
