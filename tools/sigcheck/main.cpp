// sigcheck FILE: whether the plugin would start on the game executable FILE.
// Reads the file (never runs it), prints the lines the plugin's start-up
// would log on it, verbatim, then a report for the maintainer.
// Exit codes: 0 the plugin would start and hook; 1 it would not (the report
// says which step fails); 2 FILE is unreadable or not a 64-bit PE image.
#include <cstdio>
#include <vector>

#include "startup_check.h"
#include "tools/pe/pe_image.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: sigcheck FILE\n");
    return 2;
  }
  const char* name = argv[1];
  std::vector<std::uint8_t> file;
  std::string error;
  if (!pe::read_file(name, file, error)) {
    std::fprintf(stderr, "sigcheck: %s: %s\n", name, error.c_str());
    return 2;
  }
  pe::Image image;
  if (!pe::load_image(file, image, error)) {
    std::fprintf(stderr, "sigcheck: %s: %s\n", name, error.c_str());
    return 2;
  }
  const sigcheck::StartupCheck check = sigcheck::check_startup(image);
  for (const std::string& line : check.log) std::printf("%s\n", line.c_str());
  std::printf("\nsigcheck: %s\n%s", name, sigcheck::format_report(image, check).c_str());
  return check.failure.empty() ? 0 : 1;
}
