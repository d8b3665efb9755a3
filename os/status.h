// What a call of the OS layer answers.
#pragma once

#include <cstdint>

namespace os {

/// Success, or the Windows error code (GetLastError) of the system call that
/// failed, kept for the caller to report or test.
struct Status {
  std::uint32_t error = 0;

  constexpr bool ok() const noexcept { return error == 0; }
  constexpr explicit operator bool() const noexcept { return ok(); }
};

/// Success.
inline constexpr Status kOk{};

}  // namespace os
