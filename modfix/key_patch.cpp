/*
 * Overwrites a text in place, passing its strlen bytes, without the NUL, to os::write_protected.
 */
#include "modfix/key_patch.h"

#include <cstring>

#include "os/process_memory.h"

namespace modfix {

os::Status patch_text(std::uint8_t* address, const char* text) noexcept {
  if (address == nullptr) return os::kOk;
  return os::write_protected(address, text, std::strlen(text));
}

}  // namespace modfix
