// sigcheck FILE: whether the plugin would start on the game executable FILE.
// Reads the file (never runs it), prints the lines the plugin's start-up
// would log on it, verbatim, then a report for the maintainer.
// Exit codes: 0 the plugin would start and hook; 1 it would not (the report
// says which step fails); 2 FILE is unreadable or not a 64-bit PE image.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pe_image.h"
#include "startup_check.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: sigcheck FILE\n");
    return 2;
  }
  const char* name = argv[1];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) {
    std::fprintf(stderr, "sigcheck: %s: not a readable file\n", name);
    return 2;
  }
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) {
    std::fprintf(stderr, "sigcheck: %s: cannot be read\n", name);
    return 2;
  }
  if (static_cast<std::uint64_t>(size) > sigcheck::kMaxImageSize) {
    std::fprintf(stderr, "sigcheck: %s: larger than any game executable (%lld bytes)\n", name,
                 static_cast<long long>(size));
    return 2;
  }
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(file.data()), size)) {
    std::fprintf(stderr, "sigcheck: %s: cannot be read\n", name);
    return 2;
  }
  sigcheck::PeImage image;
  std::string error;
  if (!sigcheck::load_pe_image(file, image, error)) {
    std::fprintf(stderr, "sigcheck: %s: %s\n", name, error.c_str());
    return 2;
  }
  const sigcheck::StartupCheck check = sigcheck::check_startup(image);
  for (const std::string& line : check.log) std::printf("%s\n", line.c_str());
  std::printf("\nsigcheck: %s\n%s", name, sigcheck::format_report(image, check).c_str());
  return check.failure.empty() ? 0 : 1;
}
