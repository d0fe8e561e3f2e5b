/*
 * Finds the model folder and parses its config.json. The environment arrives as a lookup function,
 * so process_environment can be replaced, for example by a fixed map. locate_model tries rules in
 * order and stops at the first folder that qualifies, collecting every path it tried for the
 * failure message. An empty variable counts as unset throughout. parse_config turns the JSON into
 * a ModelConfig and rejects any shape or option the encoder in model.cc cannot run; neither
 * function opens the vocabulary or the weights.
 */
#include "lib/embedding/model_files.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/embedding/wordpiece.h"

namespace embedding {
namespace {

namespace fs = std::filesystem;

// A variable set to "" falls through to the next rule instead of naming the current folder.
std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool has_model_files(const fs::path& dir) {
  std::error_code ec;
  // With an error_code, is_regular_file returns false instead of throwing, so a file that cannot
  // be checked counts as absent.
  for (const auto& f : kModelFiles) {
    if (!fs::is_regular_file(dir / f.name, ec)) return false;
  }
  return true;
}

// A commit hash is 40 characters; more is not a ref file.
constexpr std::size_t kMaxRefBytes = 256;

// The snapshot folder refs/main names, if the name is one folder name.
std::optional<fs::path> hub_snapshot(const fs::path& hub) {
  const fs::path repo = hub / "models--sentence-transformers--all-MiniLM-L6-v2";
  std::ifstream in(repo / "refs" / "main", std::ios::binary);
  // At most kMaxRefBytes are read; a longer file is cut there before the first line is taken.
  std::string name(kMaxRefBytes, '\0');
  if (!in) return std::nullopt;
  in.read(name.data(), static_cast<std::streamsize>(name.size()));
  name.resize(static_cast<std::size_t>(in.gcount()));
  // Only the first line counts, stripped of trailing carriage returns and spaces: "abc\r\n" gives
  // "abc".
  name = name.substr(0, name.find('\n'));
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  // Refusing ".", "..", any slash or NUL keeps the result one folder directly under snapshots.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return repo / "snapshots" / name;
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<ModelLocation> locate_model(const Environment& env) {
  // An explicit folder is returned without checking what it holds.
  if (auto dir = non_empty(env, "VELMARIS_MODEL_DIR")) return ModelLocation{*dir, "VELMARIS_MODEL_DIR"};
  const auto home = non_empty(env, "HOME");
  std::string looked;
  auto note = [&](const fs::path& p) { looked += (looked.empty() ? "" : ", ") + p.string(); };

  std::optional<fs::path> cache;
  if (auto xdg = non_empty(env, "XDG_CACHE_HOME")) {
    cache = *xdg;
  } else if (home) {
    cache = fs::path(*home) / ".cache";
  }
  if (cache) {
    const fs::path ours = *cache / "velmaris" / "models" / kModelName;
    if (has_model_files(ours)) return ModelLocation{ours, "velmaris cache"};
    note(ours);
  }

  std::optional<fs::path> hub;
  if (auto v = non_empty(env, "HF_HUB_CACHE")) {
    hub = *v;
  } else if (auto hf_home = non_empty(env, "HF_HOME")) {
    hub = fs::path(*hf_home) / "hub";
  } else if (home) {
    hub = fs::path(*home) / ".cache" / "huggingface" / "hub";
  }
  if (hub) {
    if (auto snapshot = hub_snapshot(*hub)) {
      if (has_model_files(*snapshot)) return ModelLocation{*snapshot, "Hugging Face cache"};
      note(*snapshot);
    } else {
      // When refs/main is missing or holds no usable name, the message names the ref file itself.
      note(*hub / "models--sentence-transformers--all-MiniLM-L6-v2" / "refs" / "main");
    }
  }
  return Error{ErrorKind::missing, "the all-MiniLM-L6-v2 model files are not installed (looked in " +
                                       (looked.empty() ? std::string("no folder: neither HOME nor a cache folder is set")
                                                       : looked) +
                                       ")"};
}

Result<ModelConfig> parse_config(std::string_view text) {
  // Exceptions are off: malformed JSON yields a discarded value, caught on the next check.
  const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  auto bad = [](std::string what) { return Error{ErrorKind::malformed, "config.json: " + std::move(what)}; };
  auto differs = [](std::string what) { return Error{ErrorKind::mismatch, "config.json: " + std::move(what)}; };
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  ModelConfig c;
  const std::pair<const char*, std::int64_t*> ints[] = {
      {"vocab_size", &c.vocab_size},           {"hidden_size", &c.hidden_size},
      {"num_hidden_layers", &c.layers},        {"num_attention_heads", &c.heads},
      {"intermediate_size", &c.intermediate_size}, {"max_position_embeddings", &c.max_positions},
      {"type_vocab_size", &c.type_vocab_size},
  };
  for (const auto& [key, out] : ints) {
    const auto it = j.find(key);
    // Only unsigned JSON integers pass, so negatives and fractions fail; each value must lie in
    // 1..16777216, and zero also fails.
    if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
        it->get<std::uint64_t>() > (1u << 24)) {
      return bad(std::string(key) + " is missing or not a positive integer");
    }
    *out = it->get<std::int64_t>();
  }
  const auto eps = j.find("layer_norm_eps");
  // The epsilon must lie in (0, 1]; an integer such as 1 is accepted as a number.
  if (eps == j.end() || !eps->is_number() || !(eps->get<double>() > 0) || eps->get<double>() > 1) {
    return bad("layer_norm_eps is missing or not a small positive number");
  }
  c.layer_norm_eps = eps->get<float>();
  const auto act = j.find("hidden_act");
  // A non-string value compares unequal to "gelu", so it fails too.
  if (act == j.end() || *act != "gelu") return differs("hidden_act is not \"gelu\"");
  const auto pos = j.find("position_embedding_type");
  // The key may be absent; only a present value other than "absolute" fails.
  if (pos != j.end() && *pos != "absolute") return differs("position_embedding_type is not \"absolute\"");
  if (c.hidden_size % c.heads != 0) return differs("hidden_size is not a multiple of num_attention_heads");
  // token_ids caps tokens at the smaller of kMaxTokens and max_positions, and the encoder indexes
  // position rows by token index, so fewer rows would shorten the limit.
  if (c.max_positions < static_cast<std::int64_t>(kMaxTokens)) {
    return differs("max_position_embeddings is below the " + std::to_string(kMaxTokens) + "-token limit");
  }
  return c;
}

}  // namespace embedding
