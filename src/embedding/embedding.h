// Text embeddings for the semantic search: the remote inference service (with a Hugging Face
// token) or the local sentence-embedding runtime, the backend that delivered last, and the
// status and warm-up maps. Synchronous; every failure ends in a log record on
// "velmaris.embedding" and no vector, never an exception.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "src/config/environment.h"

namespace velmaris::embedding {

inline constexpr const char* EMBEDDING_MODEL = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr int EMBEDDING_DIMENSIONS = 384;
// The model the local runtime loads.
inline constexpr const char* kLocalModelName = "all-MiniLM-L6-v2";
// How the texts name the local runtime and the way to get its model.
inline constexpr const char* kLocalRuntimeName = "the local model (velmaris hook status --warmup)";
// The inference service; VELMARIS_EMBEDDING_API_URL replaces it (a stand-in, a proxy).
inline constexpr const char* kDefaultServiceUrl = "https://api-inference.huggingface.co";

// The model hub the interactive paths download the local model from;
// VELMARIS_MODEL_HUB_URL replaces it (a mirror, a stand-in). Must be https://.
inline constexpr const char* kDefaultModelHubUrl = "https://huggingface.co";

using Vector = std::vector<double>;

// The local runtime, when this build has one. `available` says whether it can be loaded
// (cheap, no load); `embed` loads on first use and encodes one text, nullopt with `error` set
// on failure.
struct LocalRuntime {
  std::function<bool()> available;
  std::function<std::optional<Vector>(const std::string& text, std::string& error)> embed;
};

// Where the functions look: the environment (also where the local model is looked for), the
// working directory (for .env), the local runtime (nullopt: the built-in MiniLM runtime, whose
// model files lib/embedding locates) and the service base URL.
struct Backends {
  const config::Environment* env = &config::process_environment();
  std::optional<std::filesystem::path> cwd{};  // nullopt: the process's working directory
  std::optional<LocalRuntime> local{};
  std::string service_url{};  // empty: VELMARIS_EMBEDDING_API_URL, else kDefaultServiceUrl
  // Whether the warm-up may download the built-in runtime's model when no folder has it: only
  // for the interactive paths (hook status --warmup, the server's warm-up), never the prompt
  // hook.
  bool fetch_model = false;
};

// The token: HF_TOKEN, else HUGGINGFACE_TOKEN (each when not empty), else the first
// HF_TOKEN / HUGGINGFACE_TOKEN line of .env in the working directory; nullopt when none.
// The .env is read only when the request goes to the built-in service (or the caller's
// service_url): a service address named by VELMARIS_EMBEDDING_API_URL gets a token from the
// environment or none, so a token never travels to an address another source named.
std::optional<std::string> _get_hf_token(const Backends& backends = {});

// One text through the service; nullopt on any failure (logged).
std::optional<Vector> _try_hf_api(const std::string& text, const std::string& token, const Backends& backends = {});

// The remote backend when a token is found, else the local one; records which delivered.
// Any thread may call it (the server embeds on worker threads); the local model serves one
// text at a time.
std::optional<Vector> generate_embedding(const std::string& text, const Backends& backends = {});

// Embeds "test warmup query": {available, backend, dimensions, model} or {available false,
// backend null, reason}. With `fetch_model`, when no vector comes and the built-in runtime's
// model is not installed, downloads it into our cache (fetch_local_model) and tries again; a
// failed download's reason follows the reason text.
json::Value warmup_embedding_model(const Backends& backends = {});

// {hf_api_available, local_available, current_backend, model, dimensions}; generates nothing.
json::Value get_embedding_status(const Backends& backends = {});

// Downloads the built-in runtime's model into our cache from the model hub unless a usable one
// is found; nullopt when the model is there afterwards, else why not (HTTP status, time-out,
// digest mismatch, ...). The hub must be https://; its certificate is checked against the CA
// file SSL_CERT_FILE names, when set, else the system's. Shows a progress bar on standard error
// when it is a terminal.
// Nothing is downloaded into a folder that VELMARIS_MODEL_DIR names.
std::optional<std::string> fetch_local_model(const Backends& backends = {});

// Why the built-in runtime's model cannot be used (missing, damaged), or nullopt when it can.
std::optional<std::string> local_model_problem(const Backends& backends = {});

// The backend that delivered the last vector: "hf_api", "local", or nullopt.
std::optional<std::string> recorded_backend();

}  // namespace velmaris::embedding
