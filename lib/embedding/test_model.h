// Test support: where the fetched test weights are, and whole-file reads.
#pragma once

#include <filesystem>
#include <string>

namespace embedding::testing {

/// VELMARIS_TEST_MODEL_DIR when set, else lib/embedding/.cache/all-MiniLM-L6-v2 under
/// VELMARIS_SOURCE_DIR (set by CTest). Empty when neither is set.
std::filesystem::path test_model_dir();

/// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace embedding::testing
