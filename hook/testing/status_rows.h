// The engine's status table: a sequence of MH_* calls and what each answers,
// from an uninitialised engine to an uninitialised one. The engine's test runs
// it against the engine and against its double side by side, so the double
// cannot drift from the engine.
#pragma once

#include <array>

#include "hook/inline_hook.h"
#include "hook/testing/engine_double.h"

namespace hook::testing {

/// The addresses a row passes; the test lays out the code behind them.
enum class Arg {
  fn,           ///< a function that can be hooked
  second,       ///< another one
  unsupported,  ///< a function whose entry cannot be relocated
  data,         ///< committed memory that is not executable
  null,
  detour,  ///< a function that can serve as a detour
};

struct StatusRow {
  Op op;
  Arg target;  ///< for create, enable, disable, remove
  Arg detour;  ///< for create
  MH_STATUS expected;
};

inline constexpr auto kStatusRows = [] {
  using enum Op;
  using enum Arg;
  return std::array{
      StatusRow{create, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{enable, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{disable, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{remove, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{uninitialize, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{initialize, fn, detour, MH_OK},
      StatusRow{initialize, fn, detour, MH_ERROR_ALREADY_INITIALIZED},
      StatusRow{enable, fn, detour, MH_ERROR_NOT_CREATED},
      StatusRow{disable, fn, detour, MH_ERROR_NOT_CREATED},
      StatusRow{remove, fn, detour, MH_ERROR_NOT_CREATED},
      StatusRow{create, data, detour, MH_ERROR_NOT_EXECUTABLE},
      StatusRow{create, null, detour, MH_ERROR_NOT_EXECUTABLE},
      StatusRow{create, fn, data, MH_ERROR_NOT_EXECUTABLE},
      StatusRow{create, fn, null, MH_ERROR_NOT_EXECUTABLE},
      StatusRow{create, unsupported, detour, MH_ERROR_UNSUPPORTED_FUNCTION},
      StatusRow{enable, unsupported, detour, MH_ERROR_NOT_CREATED},
      StatusRow{create, fn, detour, MH_OK},
      StatusRow{create, fn, detour, MH_ERROR_ALREADY_CREATED},
      StatusRow{create, fn, second, MH_ERROR_ALREADY_CREATED},
      StatusRow{disable, fn, detour, MH_ERROR_DISABLED},
      StatusRow{enable, fn, detour, MH_OK},
      StatusRow{enable, fn, detour, MH_ERROR_ENABLED},
      StatusRow{create, fn, detour, MH_ERROR_ALREADY_CREATED},
      StatusRow{disable, fn, detour, MH_OK},
      StatusRow{disable, fn, detour, MH_ERROR_DISABLED},
      StatusRow{remove, fn, detour, MH_OK},
      StatusRow{remove, fn, detour, MH_ERROR_NOT_CREATED},
      StatusRow{enable, fn, detour, MH_ERROR_NOT_CREATED},
      StatusRow{create, fn, detour, MH_OK},
      StatusRow{enable, fn, detour, MH_OK},
      StatusRow{remove, fn, detour, MH_OK},  // disables first
      StatusRow{disable, fn, detour, MH_ERROR_NOT_CREATED},
      StatusRow{create, fn, detour, MH_OK},
      StatusRow{create, second, detour, MH_OK},
      StatusRow{enable, fn, detour, MH_OK},
      StatusRow{uninitialize, fn, detour, MH_OK},  // with one hook enabled, one disabled
      StatusRow{uninitialize, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{create, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{enable, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{remove, fn, detour, MH_ERROR_NOT_INITIALIZED},
      StatusRow{initialize, fn, detour, MH_OK},  // again after Uninitialize
      StatusRow{create, fn, detour, MH_OK},
      StatusRow{enable, fn, detour, MH_OK},
      StatusRow{uninitialize, fn, detour, MH_OK},
  };
}();

}  // namespace hook::testing
