// The host functions and key texts written in assembly (entries.S), and the
// two host routines they call.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {

/// Starts loading a game: runs hostsim_game_load(game) and answers
/// continue_game_answer(game). Its entry bytes are fixed (plugins search for them).
std::uint64_t continue_game(std::uint64_t game);

/// The console logger: formats one line and hands it to hostsim_console_write
/// with type 1. Its entry bytes are fixed (plugins search for them).
int log_info(const char* format, ...);

/// The fuel key text, 12 characters and a NUL, in read-only image data.
extern const char hostsim_fuel_key[];
/// The energy key text, 14 characters and a NUL, in read-only image data.
extern const char hostsim_energy_key[];

/// A page-aligned page of zeros in read-only image data, after the code and
/// before the key texts, that the scenario may make no-access.
extern const unsigned char hostsim_noaccess_page[];

/// The game-load work; continue_game calls it with its own argument.
void hostsim_game_load(std::uint64_t game);

/// Formats and writes one console line; log_info calls it.
int hostsim_console_write(int type, const char* format, va_list args);

}  // extern "C"

/// What continue_game answers for `game`; the host checks each answer against it.
constexpr std::uint64_t continue_game_answer(std::uint64_t game) {
  return ~game;
}

/// Lengths of the two key texts, without their NUL.
inline constexpr std::size_t kFuelKeyLength = 12;
inline constexpr std::size_t kEnergyKeyLength = 14;
/// Size of hostsim_noaccess_page (one page; .p2align 12 and .space 4096 in entries.S).
inline constexpr std::size_t kNoAccessPageSize = 4096;
