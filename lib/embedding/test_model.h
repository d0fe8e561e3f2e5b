// Test support: where the fetched test weights are, whole-file reads and writes, and small
// model folders written on the spot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/testing/testing.h"

namespace embedding::testing {

/// VELMARIS_TEST_MODEL_DIR when set, else lib/embedding/.cache/all-MiniLM-L6-v2 under
/// VELMARIS_SOURCE_DIR (set by CTest). Empty when neither is set.
std::filesystem::path test_model_dir();

// The shared file helpers and temporary folder (lib/testing).
using vtest::read_file;
using vtest::TempDir;
using vtest::write_file;

/// A safetensors file: `header` (tensor name -> {dtype, shape, data_offsets}) as JSON, then
/// `data`.
std::string safetensors_bytes(const nlohmann::json& header, const std::string& data);

/// A BERT model folder with the given config.json, a vocabulary of the five special tokens and
/// letters "a".."z" (and "##a".."##z"), and weights of the right names and shapes, filled from
/// a seeded generator, for the shapes in `config`.
struct TinyModel {
  nlohmann::json config;
  std::map<std::string, std::vector<std::int64_t>> shapes;  // what the weights hold
};
TinyModel tiny_model();
void write_model(const std::filesystem::path& dir, const TinyModel& model);

}  // namespace embedding::testing
