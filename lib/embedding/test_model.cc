#include "lib/embedding/test_model.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace embedding::testing {

std::filesystem::path test_model_dir() {
  if (const char* dir = std::getenv("VELMARIS_TEST_MODEL_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* source = std::getenv("VELMARIS_SOURCE_DIR"); source != nullptr && *source != '\0') {
    return std::filesystem::path(source) / "lib/embedding/.cache/all-MiniLM-L6-v2";
  }
  return {};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace embedding::testing
