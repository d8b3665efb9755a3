// Which function of one build is which of the next: the two builds' functions
// matched one to one, in order of certainty, before any one of them is asked
// about. Seeds are functions of equal code (moving bytes masked) that occur
// once in each build and that an independent relation confirms; matches then
// grow from matched pairs to their callers, callees and layout neighbours,
// a candidate taken only when it is the unique best in both directions.
// Evidence that contradicts a pair refuses it. OS-free.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "function_index.h"

namespace sigmake {

/// Below this many bytes, equal code says nothing about which function is
/// which: a small accessor of one field takes the exact bytes another one had
/// once a structure's layout changes. Such a function is placed only by its
/// callers or callees, a matched function right next to it in both builds
/// or as many functions from one near it (its unique code then says which it
/// is), its layout slot with code around it unchanged, or a text only it
/// references; its equal code neither places it nor refuses another place.
/// Measured over successive releases of four DLLs from two compilers: of the
/// functions whose code is unique and equal in both builds, those that were
/// another function lay at 14 to 19 bytes (field accessors, comparison
/// operators), none of 24 to 63 bytes. A larger one (177 bytes) was wrong
/// once too: so equal code never places any function without a relation
/// that agrees. See the matcher's test for the accessor case.
inline constexpr std::uint32_t kSmallFunctionBytes = 32;

/// What agreed on one matched pair (nothing contradicted it).
struct MatchEvidence {
  bool equal_code = false;   ///< the same code with moving bytes masked
  bool code_unique = false;  ///< ... and no other function of either build has it
  /// ... or others have it, but none calls its matched callee at that call
  bool calls_unique = false;
  bool small = false;  ///< shorter than kSmallFunctionBytes in either build
  /// Of a shifted family, near a loose member (see refused_by_family): only
  /// call sites and texts tell it from its siblings.
  bool family = false;
  std::uint32_t call_sites = 0;  ///< matched callers calling it at the same call (their code
                                 ///< equal, or their calls lining up one for one)
  std::uint32_t callers = 0;     ///< other matched callers whose counterparts call it
  std::uint32_t callees = 0;     ///< matched callees its counterpart calls too
  bool layout = false;           ///< between matched neighbours, as many functions between
  bool between = false;          ///< ... right between them: they are its neighbours in both builds
  bool next_to = false;    ///< a matched function right next to it in both builds, on one side
  bool near = false;       ///< as many functions to a matched neighbour near it, on one side
  bool like_size = false;  ///< its sizes in both builds within a quarter of the larger
  /// In its layout slot, the one function between its matched neighbours
  /// calling its first matched callee, in both builds.
  bool callee_apart = false;
  /// Its code, or its signature's one match, is elsewhere in the other build
  /// (said only of a small function: of a larger one it refuses the pair).
  bool code_elsewhere = false;
  bool same_around =
      false;          ///< ... and the functions around it of equal code at the same distances
  bool text = false;  ///< a text that only it references, in both builds
  /// A datum only it of its family references, in both builds: the same by
  /// what it points to (a table of matched functions or of texts: a class's
  /// virtual methods) or by matched code of equal code referencing it too.
  bool datum = false;
  /// A hint: a signature matching once in each build, here (for changed code
  /// only: of equal code it is the same bytes again).
  bool signature = false;
  /// Every function of both builds at the same place with the same bytes
  /// but the loader's fixups: the same build, or a rebased copy.
  bool same_build = false;
  std::uint32_t round = 0;  ///< 0: a seed; then the propagation round that took it
};

/// The kinds of evidence a match rests on. Each would differ for another
/// candidate in its own way: a place is certain only with two of them (two
/// callers count as two), and a layout slot, a neighbour, a signature's one
/// match or equal code never place a function alone.
enum class EvidenceKind : std::uint8_t {
  code,        ///< equal code (moving bytes masked)
  callers,     ///< matched callers calling it (at the same call when their calls line up)
  callees,     ///< matched callees its counterpart calls too
  layout,      ///< its layout slot, a matched neighbour right next to it or near
  text,        ///< a text only it references, in both builds
  datum,       ///< a datum only it (of its family) references, the same in both builds
  signature,   ///< the signature's one match in each build
  same_build,  ///< the same build or a rebased copy: every function at its place
};

/// The kinds `e` holds, one bit per EvidenceKind.
std::uint32_t kinds(const MatchEvidence& e);

/// How many independent kinds `e` holds (two callers count twice).
std::uint32_t kind_count(const MatchEvidence& e);

/// The evidence in one line ("equal code (47 bytes, the only such function in
/// both builds), 2 call sites, its layout slot; a seed").
std::string describe(const MatchEvidence& e, std::uint32_t bytes);

/// A family (FunctionShape::family: code equal once displacements and
/// immediates are masked) of two builds where some member's exact code is in
/// one build only while another's is in both: a field or a virtual method
/// inserted or removed gives NEW's sibling an old member's bytes, a member
/// removed leaves its bytes to another. Its loose members: those whose exact
/// code is in their build only, ascending.
struct ShiftedFamily {
  std::vector<std::uint32_t> old_members;
  std::vector<std::uint32_t> new_members;
};
using ShiftedFamilies = std::unordered_map<std::uint64_t, ShiftedFamily>;

/// The shifted families of builds `a` and `b`.
ShiftedFamilies shifted_families(const FunctionIndex& a, const FunctionIndex& b);

/// Whether `o` of `a` and `n` of `b` may not be matched: either's family
/// shifted, and `o` lies near a loose old member or `n` near a loose new one
/// (a shift moves the members of one class, one source, laid out together).
/// Their code, slot, neighbours, callers and callees moved with the family.
bool refused_by_family(const ShiftedFamilies& shifted, const FunctionIndex& a, std::uint32_t o,
                       const FunctionIndex& b, std::uint32_t n);

/// The matching: for each function of either index, its match or -1.
struct FunctionMatch {
  std::vector<std::int32_t> old_to_new;
  std::vector<std::int32_t> new_to_old;
  std::vector<MatchEvidence> evidence;  ///< per old function, when matched
  /// Families whose members may have taken each other's code (see ShiftedFamilies).
  ShiftedFamilies shifted;
};

/// Matches the functions of two builds (see the file's comment). `hints`:
/// (old, new) functions where a signature matches once in each build; a hint
/// counts as one relation and never places a function alone. Two hints on
/// one function cancel.
FunctionMatch match_functions(
    const FunctionIndex& old_index, const FunctionIndex& new_index,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& hints = {});

}  // namespace sigmake
