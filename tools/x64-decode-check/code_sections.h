// Executable sections of ELF64 files, read from their own headers, and of
// PE32+ files, read by the tools' PE reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace decode_check {

/// One executable section: its bytes and the address they load at.
struct CodeSection {
  std::string name;
  std::uint64_t address = 0;
  std::vector<std::uint8_t> bytes;
};

/// Reads the executable sections of the ELF64 or PE32+ image in `file`.
/// Returns false and sets `error` when the file is neither or is malformed.
bool read_code_sections(const std::vector<std::uint8_t>& file, std::vector<CodeSection>& out,
                        std::string& error);

}  // namespace decode_check
