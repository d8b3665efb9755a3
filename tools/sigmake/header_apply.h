// `sigmake port --apply FILE`: the port's new signatures written into
// sdk/signatures.h itself, in the header's own form (paste_lines), and
// nothing else of it touched. Either every change is written or none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "porter.h"

namespace sigmake {

/// One signature of the header as the port found it: the text it has now and
/// the text it gets (the same when nothing changes).
struct HeaderEdit {
  std::string name;  ///< as sdk::kStartupSignatures names it: "continue_game"
  std::string old_text;
  std::string new_text;
};

/// The edits a port's outcomes ask for, one per outcome. False with `error`,
/// and no edits, when an outcome has no certain place in NEW: a header with
/// only some signatures ported would describe neither build.
bool header_edits(const std::vector<Ported>& ported, std::vector<HeaderEdit>& edits,
                  std::string& error);

/// `header` (the text of sdk/signatures.h) with each edit's definition
/// rewritten as paste_lines writes it, and its length check
/// `static_assert(kXSignature.length() == N);` too when the header has one;
/// every other byte stays. Every edit must find its definition exactly once,
/// in that form, holding its `old_text`, and its length at most in that one
/// check; otherwise false with `error` naming the signature, and `out` is
/// left as it was.
bool apply_to_header(std::string_view header, const std::vector<HeaderEdit>& edits,
                     std::string& out, std::string& error);

/// `sigmake port --apply PATH`, before the port: the text of the header at
/// `path`, which must hold each target's definition in the form
/// apply_to_header rewrites, with the target's text. False with `error` when
/// it cannot be read or does not.
bool read_header(const std::string& path, const std::vector<PortTarget>& targets,
                 std::string& header, std::string& error);

/// After the port: `header` (as read_header gave it) with the edits of
/// `ported`, written to `path` through a file beside it that then takes its
/// name, so the header is either rewritten whole or left as it was. A symlink
/// is written through (its target is rewritten, the link stays), the header
/// keeps its mode, the file beside it has a name of this call's own, and the
/// header is not replaced when it no longer holds `header` (it was edited
/// after it was read). True with
/// `summary` ("PATH: rewrote kContinueGameSignature", "PATH: nothing to
/// change"); false with `error` when header_edits or apply_to_header refuses
/// or the file cannot be written: then nothing is.
bool write_header(const std::string& path, const std::string& header,
                  const std::vector<Ported>& ported, std::string& summary, std::string& error);

/// The signatures of `edits` whose text changes, as the header names them,
/// joined with ", " ("kContinueGameSignature"); empty when none does.
std::string changed_names(const std::vector<HeaderEdit>& edits);

}  // namespace sigmake
