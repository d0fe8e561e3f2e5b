// The all-MiniLM-L6-v2 sentence embedding, as sentence-transformers computes it: WordPiece
// ids, the BERT encoder, mean pooling over the tokens, L2 normalisation.
//
//   auto where = embedding::locate_model(embedding::process_environment());
//   auto model = embedding::Model::load(where->dir);   // or model.error().message
//   auto vector = model->embed("a prompt");            // 384 floats of unit length
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/embedding/model_files.h"
#include "lib/embedding/result.h"

namespace embedding {

class Model {
 public:
  /// Loads the model folder's three files: config.json and vocab.txt are read, the weights
  /// are memory-mapped and used in place for the model's lifetime. Fails with the reason, checking what check_model
  /// checks, when a file is missing, damaged or of another model; never crashes on bad files.
  static Result<Model> load(const std::filesystem::path& dir);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  /// The embedding of `text`: any byte string (see WordPieceTokenizer::encode; past the
  /// 256-token limit the text is cut), a vector of dimension() floats with L2 norm 1. Texts of
  /// fewer than 48 tokens run on this library's own kernels. From 48 tokens on the products
  /// run on OpenBLAS (libopenblas.so.0, opened on the first such call and set to one thread: a
  /// text's matrices are small; callers run texts in parallel themselves), except on a CPU
  /// with AMX from the model's second such call on: that call first splits the weights into
  /// two bfloat16 matrices (tens of milliseconds, once; as much memory again as the weights),
  /// and it and every later call, short ones too, run on AMX, about twice as fast. Fails only
  /// when the weights give a non-finite or zero result or when OpenBLAS is needed and cannot
  /// be opened. Safe to call from several threads at once.
  Result<std::vector<float>> embed(std::string_view text) const;

  /// embed() of each text, computed together: the dense layers run once over all the texts'
  /// tokens (faster than one call a text for many short texts); memory grows with the total
  /// of tokens. Each vector equals embed()'s up to float rounding. Fails as embed() does.
  Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string_view> texts) const;

  /// The WordPiece ids embed() runs the encoder on.
  std::vector<std::int32_t> token_ids(std::string_view text) const;

  std::size_t dimension() const;
  const ModelConfig& config() const;

  struct Impl;

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace embedding
