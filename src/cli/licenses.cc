/*
 * Prints the third-party notices. The file is looked for in the installation directory, then in
 * its parent. The first readable regular file found is copied to the output, and the status is 0.
 * Otherwise the output names the build command that makes the file, and the status is 1.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

#include "src/cli/cli.h"

namespace velmaris::cli {

namespace {
constexpr const char* kNoticesName = "THIRD-PARTY-NOTICES";
constexpr const char* kGenerateCommand = "cmake --build build --target third-party-notices";
}  // namespace

int print_licenses(const std::string& installation_dir, Streams streams) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (!installation_dir.empty()) {
    fs::path dir(installation_dir);
    candidates.push_back(dir / kNoticesName);
    candidates.push_back(dir.parent_path() / kNoticesName);
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // The error_code form turns a missing or unreadable path into a skip instead of a throw.
    if (!fs::is_regular_file(candidate, ec)) continue;
    std::ifstream in(candidate, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    streams.out << text << "\n";
    return 0;
  }
  streams.out << "THIRD-PARTY-NOTICES file not found.\n";
  streams.out << "Run: " << kGenerateCommand << "\n";
  return 1;
}

}  // namespace velmaris::cli
