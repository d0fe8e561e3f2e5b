// The safetensors reader on hand-made files: every kind of damage gives an error naming the
// file and the fault; a sound file's tensors are views into the file's own mapping.
#include "lib/embedding/safetensors.h"

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

#include "lib/embedding/test_model.h"

namespace {

using embedding::SafeTensors;
using embedding::testing::safetensors_bytes;
using json = nlohmann::json;

// Packs each float's bytes in host byte order, four per value, to serve as tensor data.
std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  }
  return out;
}

// The mapping of /proc/self/maps that holds `address`, by its path.
std::string mapping_of(const void* address) {
  // Each line starts with lo-hi in hex and, for a file mapping, ends with the file's path from the
  // first '/'. The line that covers `address` gives that path; an anonymous mapping or no matching
  // line gives "".
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && a >= lo && a < hi) {
      const auto slash = line.find('/');
      return slash == std::string::npos ? "" : line.substr(slash);
    }
  }
  return "";
}

TEST(SafeTensors, ViewsTensorsInsideTheMappedFile) {
  embedding::testing::TempDir dir;
  const auto path = dir.path() / "m.safetensors";
  // Tensor a is a 2x2 F32 at data bytes 0 to 16. Tensor b has shape [], which means one I64
  // element at bytes 16 to 24.
  embedding::testing::write_file(
      path, safetensors_bytes({{"__metadata__", {{"format", "pt"}}},
                               {"a", {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 16}}}},
                               {"b", {{"dtype", "I64"}, {"shape", json::array()}, {"data_offsets", {16, 24}}}}},
                              floats({1.5f, -2, 3, 4}) + std::string(8, '\1')));
  auto st = SafeTensors::open(path);
  ASSERT_OK(st);
  // The count is two because __metadata__ is not a tensor.
  ASSERT_EQ(st->tensors().size(), 2u);
  const auto& a = st->tensors().at("a");
  EXPECT_EQ(a.dtype, embedding::DType::f32);
  EXPECT_EQ(a.shape, (std::vector<std::int64_t>{2, 2}));
  ASSERT_EQ(a.data.size(), 16u);
  float first;
  std::memcpy(&first, a.data.data(), 4);
  EXPECT_EQ(first, 1.5f);
  // The data pointer lies inside this very file's mapping, so the tensor was not copied.
  EXPECT_EQ(mapping_of(a.data.data()), path.string());
  EXPECT_EQ(st->tensors().at("b").dtype, embedding::DType::i64);
}

TEST(SafeTensors, RefusesDamagedFiles) {
  const std::string good_data = floats({1, 2, 3});
  const json tensor = {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {0, 12}}};
  // One F32 tensor of three elements, which is 12 data bytes; each case below starts from this
  // file.
  const std::string good = safetensors_bytes({{"t", tensor}}, good_data);
  // Rebuilds the file with one field of the tensor replaced and the 12 data bytes kept.
  auto with = [&](const char* key, json value) {
    json t = tensor;
    t[key] = std::move(value);
    return safetensors_bytes({{"t", t}}, good_data);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The file is named f, so every message starts with "f: ". Cutting the good file to 30 bytes
  // leaves 22 after the 8-byte length, and cutting one byte leaves 11 data bytes.
  const Case cases[] = {
      {"empty file", "", "f: truncated: 0 bytes, no header length"},
      {"cut inside the length", good.substr(0, 5), "f: truncated: 5 bytes, no header length"},
      {"cut inside the header", good.substr(0, 30), "f: truncated: the header needs 56 bytes, the file holds 22 after the length"},
      {"cut inside the data", good.substr(0, good.size() - 1), "f: truncated: tensor 't' ends at data byte 12, the file holds 11"},
      {"implausible header length", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + "{}", "f: header length 9223372036854775807 is not plausible"},
      {"header not JSON", safetensors_bytes(json::array(), "") .replace(8, 2, "{x"), "f: the header is not a JSON object"},
      {"header a JSON array", safetensors_bytes(json::array({1}), ""), "f: the header is not a JSON object"},
      {"entry not an object", safetensors_bytes({{"t", 3}}, ""), "f: tensor 't' is not an object"},
      {"no shape", safetensors_bytes({{"t", {{"dtype", "F32"}, {"data_offsets", {0, 12}}}}}, good_data),
       "f: tensor 't' lacks dtype, shape or data_offsets"},
      {"unknown dtype", with("dtype", "F8_X"), "f: tensor 't' has the unknown dtype F8_X"},
      {"negative dimension", with("shape", {-3}), "f: tensor 't' has a dimension that is not a non-negative integer"},
      {"size not the shape's", with("shape", {2, 2}), "f: tensor 't' holds 12 bytes, its shape and dtype need 16"},
      {"dtype not the size's", with("dtype", "F64"), "f: tensor 't' holds 12 bytes, its shape and dtype need 24"},
      {"offsets reversed", with("data_offsets", {12, 0}), "f: tensor 't' has invalid data_offsets"},
      {"offsets past the end", with("data_offsets", {4, 16}), "f: truncated: tensor 't' ends at data byte 16, the file holds 12"},
      {"overflowing shape", with("shape", {1ull << 40, 1ull << 40}), "f: tensor 't' is too large"},
  };
  // One folder serves all cases, with f overwritten each time.
  embedding::testing::TempDir dir;
  for (const auto& c : cases) {
    embedding::testing::write_file(dir.path() / "f", c.bytes);
    auto st = SafeTensors::open(dir.path() / "f");
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message, c.message) << c.name;
    // Every content fault is of kind malformed; only the two cases below, which fail before any
    // parsing, differ.
    EXPECT_EQ(st.error().kind, embedding::ErrorKind::malformed) << c.name;
  }
  auto missing = SafeTensors::open(dir.path() / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, embedding::ErrorKind::missing);
  // A folder can be opened but is not a regular file, so it counts as io, not missing.
  auto folder = SafeTensors::open(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, embedding::ErrorKind::io);
}

}  // namespace
