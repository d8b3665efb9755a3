// The exports and the function starts of a module loaded in this process,
// read from its PE header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

/// What an export's address holds.
enum class ExportKind : std::uint8_t {
  code,       ///< lies in an executable section
  data,       ///< lies in a section that is not executable
  forwarded,  ///< names a function of another module ("dll.name")
};

/// One exported symbol.
struct Export {
  std::string name;  ///< its name, or "#ordinal" when exported by ordinal only
  const void* address;
  ExportKind kind;
};

/// Every export of the module whose image starts at `module_base`, in
/// ordinal order; empty when the image has no export directory.
std::vector<Export> list_exports(const void* module_base);

/// Every function start the module's exception directory lists, ascending and
/// each once: the begin address of each entry whose unwind data is not chained
/// to another entry (a chained entry describes a fragment of a function, not
/// its start), within an executable section. Empty without the directory.
std::vector<const void*> list_function_starts(const void* module_base);

}  // namespace probe
