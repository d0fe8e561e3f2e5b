/*
 * Provides model files on disk for tests. test_model_dir locates the fetched weights through
 * environment variables. tiny_model and write_model build a small BERT folder on the spot:
 * tiny_model fills in a config and a map from tensor name to shape, and write_model writes
 * config.json, a 57-line vocab.txt and a safetensors file from that map. The file's float values
 * come from a generator seeded with a constant. safetensors_bytes does the file framing for
 * write_model and can also be called alone.
 */
#include "lib/embedding/test_model.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace embedding::testing {

namespace fs = std::filesystem;

fs::path test_model_dir() {
  // An empty value counts as unset, so the source-directory variable is tried next.
  if (const char* dir = std::getenv("VELMARIS_TEST_MODEL_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* source = std::getenv("VELMARIS_SOURCE_DIR"); source != nullptr && *source != '\0') {
    return fs::path(source) / "lib/embedding/.cache/all-MiniLM-L6-v2";
  }
  return {};
}

std::string safetensors_bytes(const nlohmann::json& header, const std::string& data) {
  std::string h = header.dump();
  while ((8 + h.size()) % 8 != 0) h += ' ';
  std::string out;
  // The padded header length as 8 bytes, least significant first: 16 gives 10 00 00 00 00 00 00
  // 00.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((h.size() >> (8 * i)) & 0xFF);
  return out + h + data;
}

TinyModel tiny_model() {
  TinyModel m;
  m.config = {{"architectures", {"BertModel"}}, {"hidden_act", "gelu"},        {"hidden_size", 8},
              {"intermediate_size", 16},        {"layer_norm_eps", 1e-12},     {"max_position_embeddings", 256},
              {"model_type", "bert"},           {"num_attention_heads", 2},   {"num_hidden_layers", 2},
              {"position_embedding_type", "absolute"}, {"type_vocab_size", 2}, {"vocab_size", 57}};
  const std::int64_t h = 8, in = 16;
  // Row counts follow the config: 57 word rows equal vocab_size and the 57 lines write_model puts
  // in vocab.txt (5 special, 26 letters, 26 "##" letters), 256 positions and 2 token types.
  m.shapes = {{"embeddings.word_embeddings.weight", {57, h}},
              {"embeddings.position_embeddings.weight", {256, h}},
              {"embeddings.token_type_embeddings.weight", {2, h}},
              {"embeddings.LayerNorm.weight", {h}},
              {"embeddings.LayerNorm.bias", {h}}};
  for (int l = 0; l < 2; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    for (const char* n : {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
      m.shapes[p + n + ".weight"] = {h, h};
      m.shapes[p + n + ".bias"] = {h};
    }
    // Linear weights are shaped [out, in]: the intermediate layer maps 8 to 16, so {16, 8}, and
    // the output layer maps back, so {8, 16}.
    m.shapes[p + "intermediate.dense.weight"] = {in, h};
    m.shapes[p + "intermediate.dense.bias"] = {in};
    m.shapes[p + "output.dense.weight"] = {h, in};
    m.shapes[p + "output.dense.bias"] = {h};
    for (const char* n : {"attention.output.LayerNorm", "output.LayerNorm"}) {
      m.shapes[p + n + ".weight"] = {h};
      m.shapes[p + n + ".bias"] = {h};
    }
  }
  return m;
}

void write_model(const fs::path& dir, const TinyModel& model) {
  fs::create_directories(dir);
  write_file(dir / "config.json", model.config.dump(2));
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  for (char c = 'a'; c <= 'z'; ++c) vocab += std::string(1, c) + "\n";
  for (char c = 'a'; c <= 'z'; ++c) vocab += std::string("##") + c + "\n";
  write_file(dir / "vocab.txt", vocab);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
  std::string data;
  // std::map visits names in sorted order, so data_offsets are assigned in that order and each
  // tensor's end is the next one's begin.
  for (const auto& [name, shape] : model.shapes) {
    std::size_t count = 1;
    // The element count is the product of the dimensions: {57, 8} gives 456 floats, or 1824 bytes.
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    const std::size_t begin = data.size();
    for (std::size_t i = 0; i < count; ++i) {
      // LayerNorm scales are drawn around 1 with a tenth of the spread; every other tensor, biases
      // included, is drawn from N(0, 0.5).
      float v = name.ends_with("LayerNorm.weight") ? 1.0f + 0.1f * normal(rng) : normal(rng);
      char b[4];
      std::memcpy(b, &v, 4);
      data.append(b, 4);
    }
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
  }
  write_file(dir / "model.safetensors", safetensors_bytes(header, data));
}

}  // namespace embedding::testing
