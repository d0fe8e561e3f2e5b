#include "src/embedding/embedding.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "lib/embedding/download.h"
#include "lib/embedding/model.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "src/config/neo4j_settings.h"

namespace velmaris::embedding {
namespace {

constexpr auto kServiceTimeout = std::chrono::seconds(10);
// One 384-wide vector as JSON is under 10 KB; a longer answer is refused before it fills memory.
constexpr std::size_t kMaxServiceAnswerBytes = 4 << 20;
constexpr const char* kWarmupText = "test warmup query";

vlog::Logger& logger() { return vlog::get("velmaris.embedding"); }

// The recorded backend, process-wide. The server embeds on worker threads, so every use holds
// the lock.
std::mutex recorded_mutex;
std::optional<std::string> recorded_value;

void record(std::optional<std::string> backend) {
  const std::lock_guard lock(recorded_mutex);
  recorded_value = std::move(backend);
}

// Held while the once-per-process model is loaded and while it embeds, so two threads never
// both load it and the model's scratch space serves one text at a time.
std::mutex local_model_mutex;

// Held while the model is downloaded, so two warm-ups never fetch it side by side.
std::mutex download_mutex;

// The value of the first HF_TOKEN or HUGGINGFACE_TOKEN line of a .env file, read as the hook
// reads its connection settings (lines end at LF, CR LF or CR; invalid UTF-8 ends the
// reading), so no line break or other line of the file can become part of the token.
std::optional<std::string> token_from_dotenv(const std::filesystem::path& file) {
  for (auto& [key, value] : config::read_dotenv_pairs(file)) {
    if (key == "HF_TOKEN" || key == "HUGGINGFACE_TOKEN") return std::move(value);
  }
  return std::nullopt;
}

// The service address the environment names (VELMARIS_EMBEDDING_API_URL, not empty), unless
// the caller gave one; nullopt for the caller's or the built-in one.
std::optional<std::string> service_url_from_environment(const Backends& b) {
  if (!b.service_url.empty()) return std::nullopt;
  std::optional<std::string> set = b.env->get("VELMARIS_EMBEDDING_API_URL");
  if (!set || set->empty()) return std::nullopt;
  return set;
}

std::string service_url(const Backends& b) {
  std::string base = b.service_url;
  if (base.empty()) base = service_url_from_environment(b).value_or(kDefaultServiceUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/pipeline/feature-extraction/" + EMBEDDING_MODEL;
}

// Python's name of a JSON value's type, for the unexpected-shape warning.
std::string kind_of(const json::Value& v) {
  if (v.is_object()) return "dict";
  if (v.is_array()) return "list";
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number()) return "float";
  return "NoneType";
}

// The numbers of a JSON list; nullopt when an element is not a number.
std::optional<Vector> numbers(const json::Value& list) {
  Vector out;
  out.reserve(list.size());
  for (const json::Value& x : list) {
    if (!x.is_number()) return std::nullopt;
    out.push_back(x.get<double>());
  }
  return out;
}

::embedding::Environment model_environment(const config::Environment& env) {
  return [&env](std::string_view name) { return env.get(name); };
}

// The built-in runtime's model, made at the first local call that loads it and kept for the
// life of the process; a failed load leaves none, so the next call tries again. Used only under
// local_model_mutex.
std::optional<::embedding::Model>& local_model() {
  static std::optional<::embedding::Model> model;
  return model;
}

// The model folder when its files are there and whole (cheap: nothing is run), else why not.
::embedding::Result<std::filesystem::path> usable_model_dir(const Backends& b) {
  auto where = ::embedding::locate_model(model_environment(*b.env));
  if (!where) return where.error();
  if (::embedding::Status checked = ::embedding::check_model(where->dir); !checked) return checked.error();
  return where->dir;
}

std::optional<Vector> builtin_local(const std::string& text, const Backends& b) {
  const std::lock_guard lock(local_model_mutex);
  if (!local_model()) {
    auto dir = ::embedding::locate_model(model_environment(*b.env));
    if (!dir) {
      logger().debug("Local embedding model not installed: " + dir.error().message);
      return std::nullopt;
    }
    logger().info(std::string("Loading local embedding model: ") + EMBEDDING_MODEL);
    auto loaded = ::embedding::Model::load(dir->dir);
    if (!loaded) {
      logger().debug("Local embedding failed: " + loaded.error().message);
      return std::nullopt;
    }
    local_model().emplace(std::move(loaded).value());
  }
  auto vector = local_model()->embed(text);
  if (!vector) {
    logger().debug("Local embedding failed: " + vector.error().message);
    return std::nullopt;
  }
  return Vector(vector->begin(), vector->end());
}

std::optional<Vector> try_local(const std::string& text, const Backends& b) {
  if (!b.local) return builtin_local(text, b);
  if (!b.local->available || !b.local->available()) {
    logger().debug("Local embedding runtime not installed");
    return std::nullopt;
  }
  std::string error;
  std::optional<Vector> v = b.local->embed(text, error);
  if (!v) logger().debug("Local embedding failed: " + error);
  return v;
}

// A one-line bar per file on standard error, redrawn when the shown percentage changes.
class ProgressBar {
 public:
  ~ProgressBar() {
    if (drawn_) std::fputc('\n', stderr);
  }
  void operator()(std::string_view file, std::uint64_t received, std::uint64_t total) {
    if (file != file_) {
      if (drawn_) std::fputc('\n', stderr);
      file_ = std::string(file);
      percent_ = -1;
      drawn_ = false;
    }
    if (total == 0) return;
    const int percent = static_cast<int>(std::min<std::uint64_t>(received, total) * 100 / total);
    if (percent == percent_) return;
    percent_ = percent;
    constexpr int kWidth = 30;
    const std::string bar = std::string(static_cast<std::size_t>(percent * kWidth / 100), '#') +
                            std::string(static_cast<std::size_t>(kWidth - percent * kWidth / 100), ' ');
    std::fprintf(stderr, "\rDownloading %s %3d%% [%s] %.1f/%.1f MB", file_.c_str(), percent, bar.c_str(),
                 static_cast<double>(received) / 1e6, static_cast<double>(total) / 1e6);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  std::string file_;
  int percent_ = -1;
  bool drawn_ = false;
};

std::string model_hub_url(const Backends& b) {
  std::optional<std::string> set = b.env->get("VELMARIS_MODEL_HUB_URL");
  return set && !set->empty() ? *set : kDefaultModelHubUrl;
}

}  // namespace

std::optional<std::string> fetch_local_model(const Backends& b) {
  const std::lock_guard lock(download_mutex);
  auto where = ::embedding::locate_model(model_environment(*b.env));
  if (where && ::embedding::check_model(where->dir).ok()) return std::nullopt;
  if (where && where->source == "VELMARIS_MODEL_DIR") {
    return "nothing is downloaded into the folder VELMARIS_MODEL_DIR names: " +
           ::embedding::check_model(where->dir).error().message;
  }
  ::embedding::DownloadOptions options;
  options.base_url = model_hub_url(b);
  if (!options.base_url.starts_with("https://")) return "the model hub URL must start with https://: " + options.base_url;
  if (std::optional<std::string> ca = b.env->get("SSL_CERT_FILE"); ca && !ca->empty()) options.ca_file = *ca;
  ProgressBar bar;
  if (::isatty(STDERR_FILENO) == 1) options.progress = std::ref(bar);
  logger().info("Downloading local embedding model " + std::string(EMBEDDING_MODEL) + " from " + options.base_url);
  auto got = ::embedding::download_model(model_environment(*b.env), options);
  if (!got) {
    logger().warning("Local embedding model download failed: " + got.error().message);
    return got.error().message;
  }
  if (::embedding::Status checked = ::embedding::check_model(*got); !checked) return checked.error().message;
  return std::nullopt;
}

std::optional<std::string> _get_hf_token(const Backends& b) {
  for (const char* name : {"HF_TOKEN", "HUGGINGFACE_TOKEN"}) {
    if (std::optional<std::string> v = b.env->get(name); v && !v->empty()) return v;
  }
  // A token from a project's .env goes only to the built-in service: the environment's
  // service address takes the environment's token or none.
  if (service_url_from_environment(b)) return std::nullopt;
  std::filesystem::path cwd;
  if (b.cwd) {
    cwd = *b.cwd;
  } else {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
  }
  return token_from_dotenv(cwd / ".env");
}

std::optional<Vector> _try_hf_api(const std::string& text, const std::string& token, const Backends& b) {
  http::Request request;
  request.method = "POST";
  request.url = service_url(b);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  json::Value body = json::Value::object();
  body["inputs"] = text;
  body["options"] = json::Value::object({{"wait_for_model", true}});
  request.body = json::dumps(body);
  request.timeout = kServiceTimeout;
  request.max_body_bytes = kMaxServiceAnswerBytes;
  const http::Outcome outcome = http::perform(request);
  std::string error;
  if (!outcome.ok()) {
    error = outcome.error;
  } else if (outcome.response->status >= 400) {
    error = std::to_string(outcome.response->status) + " Error for url: " + request.url;
  } else {
    json::Value answer;
    try {
      answer = json::Value::parse(outcome.response->body);
    } catch (const json::Value::exception& e) {
      error = e.what();
    }
    if (error.empty()) {
      if (answer.is_array() && !answer.empty()) {
        const json::Value& vector = answer.front().is_array() ? answer.front() : answer;
        if (std::optional<Vector> v = numbers(vector)) return v;
        error = "the vector holds a value that is not a number";
      } else {
        logger().warning("Unexpected HF API response format: " + kind_of(answer));
        return std::nullopt;
      }
    }
  }
  logger().debug("HF API embedding failed: " + error);
  return std::nullopt;
}

std::optional<Vector> generate_embedding(const std::string& text, const Backends& b) {
  if (std::optional<std::string> token = _get_hf_token(b)) {
    if (std::optional<Vector> v = _try_hf_api(text, *token, b); v && !v->empty()) {
      record("hf_api");
      return v;
    }
  }
  if (std::optional<Vector> v = try_local(text, b); v && !v->empty()) {
    record("local");
    return v;
  }
  record(std::nullopt);
  return std::nullopt;
}

json::Value warmup_embedding_model(const Backends& b) {
  json::Value r = json::Value::object();
  std::optional<Vector> v = generate_embedding(kWarmupText, b);
  std::optional<std::string> download_problem;
  if (!v && b.fetch_model && !b.local && local_model_problem(b)) {
    download_problem = fetch_local_model(b);
    if (!download_problem) v = generate_embedding(kWarmupText, b);
  }
  if (v) {
    r["available"] = true;
    const std::optional<std::string> backend = recorded_backend();
    r["backend"] = backend ? json::Value(*backend) : json::Value(nullptr);
    r["dimensions"] = v->size();
    r["model"] = EMBEDDING_MODEL;
    return r;
  }
  r["available"] = false;
  r["backend"] = nullptr;
  r["reason"] = std::string("No embedding backend available. Set HF_TOKEN or install ") + kLocalRuntimeName + "." +
                (download_problem ? " Model download failed: " + *download_problem : std::string());
  return r;
}

std::optional<std::string> local_model_problem(const Backends& b) {
  auto dir = usable_model_dir(b);
  if (dir) return std::nullopt;
  return dir.error().message;
}

json::Value get_embedding_status(const Backends& b) {
  json::Value r = json::Value::object();
  r["hf_api_available"] = _get_hf_token(b).has_value();
  r["local_available"] = b.local ? (b.local->available && b.local->available()) : usable_model_dir(b).ok();
  const std::optional<std::string> backend = recorded_backend();
  r["current_backend"] = backend ? json::Value(*backend) : json::Value(nullptr);
  r["model"] = EMBEDDING_MODEL;
  r["dimensions"] = EMBEDDING_DIMENSIONS;
  return r;
}

std::optional<std::string> recorded_backend() {
  const std::lock_guard lock(recorded_mutex);
  return recorded_value;
}

}  // namespace velmaris::embedding
