// libFuzzer target: any bytes as a game executable. The loader must answer
// false or a consistent image, and the check and the report must run on any
// image it accepts (its tables read too), without reading outside it (ASan) or undefined behaviour.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "startup_check.h"
#include "tools/pe/pe_image.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pe::Image image;
  std::string error;
  // A small limit keeps each run fast; the checks do not depend on it.
  if (!pe::load_image(std::span(data, size), image, error, 1u << 20)) {
    check(!error.empty() && image.bytes.empty());
    return 0;
  }
  check(!image.bytes.empty() && !image.sections.empty());
  for (const pe::Section& s : image.sections)
    check(std::uint64_t{s.rva} + s.virtual_size <= image.bytes.size());
  for (const pe::Export& e : pe::exports(image)) check(e.rva < image.bytes.size());
  for (const pe::Function& f : pe::functions(image))
    check(f.begin < f.end && f.end <= image.bytes.size());
  for (const pe::Range& r : pe::readable_runs(image))
    check(r.begin < r.end && r.end <= image.bytes.size());
  const sigcheck::StartupCheck c = sigcheck::check_startup(image);
  check(c.log.size() >= 2 && c.matches.size() == 6);
  check(!sigcheck::format_report(image, c).empty());
  return 0;
}
