// Where the all-MiniLM-L6-v2 files are, what they must hold, and their pinned digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/embedding/result.h"

namespace embedding {

/// The three files a model folder holds, and the SHA-256 of the published ones (the
/// sentence-transformers/all-MiniLM-L6-v2 release on the Hugging Face hub), for a download
/// step to check.
struct ModelFile {
  std::string_view name;
  std::string_view sha256;
};
inline constexpr ModelFile kConfigFile{"config.json", "953f9c0d463486b10a6871cc2fd59f223b2c70184f49815e7efbcab5d8908b41"};
inline constexpr ModelFile kVocabularyFile{"vocab.txt", "07eced375cec144d27c900241f3e339478dec958f92fddbc551f295c992038a3"};
inline constexpr ModelFile kWeightsFile{"model.safetensors",
                                        "53aa51172d142c89d9012cce15ae4d6cc0ca6895895114379cacb4fab128d9db"};
inline constexpr ModelFile kModelFiles[] = {kConfigFile, kVocabularyFile, kWeightsFile};

/// The hub's name of the model and our cache's folder name for it.
inline constexpr std::string_view kHubRepository = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr std::string_view kModelName = "all-MiniLM-L6-v2";

/// An environment lookup: the variable's value, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

/// The process's own environment.
Environment process_environment();

/// The folder the model is read from, and which rule chose it.
struct ModelLocation {
  std::filesystem::path dir;
  std::string source;  // "VELMARIS_MODEL_DIR", "velmaris cache" or "Hugging Face cache"
};

/// The model folder, first match wins:
///  1. VELMARIS_MODEL_DIR when set and not empty: that folder, whatever it holds (an explicit
///     choice is never replaced by another copy);
///  2. our cache, ($XDG_CACHE_HOME, else $HOME/.cache)/velmaris/models/all-MiniLM-L6-v2, when it
///     holds all three files;
///  3. the Hugging Face hub cache (HF_HUB_CACHE, else $HF_HOME/hub, else
///     $HOME/.cache/huggingface/hub): the snapshot of sentence-transformers/all-MiniLM-L6-v2
///     that refs/main names, when it holds all three files.
/// Fails (ErrorKind::missing) naming every place looked at. Only looks; never reads the files.
Result<ModelLocation> locate_model(const Environment& env);

/// The model's shape, from config.json.
struct ModelConfig {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t layers = 0;
  std::int64_t heads = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t max_positions = 0;
  std::int64_t type_vocab_size = 0;
  float layer_norm_eps = 0;
};

/// Parses config.json text. Fails unless it describes a BERT encoder this library runs
/// (absolute positions, "gelu", the hidden size a multiple of the heads, room for the 256-token
/// limit).
Result<ModelConfig> parse_config(std::string_view text);

/// The cheap validity check of a model folder, without running the model: the three files are
/// there, config.json parses, vocab.txt has vocab_size lines with the special tokens, the
/// safetensors header parses, and every tensor the encoder reads is present with its dtype
/// (F32) and shape, and lies inside the file. The error names the file and what is wrong.
Status check_model(const std::filesystem::path& dir);

}  // namespace embedding
