#include "src/embedding/embedding.h"

#include <fstream>
#include <system_error>

#include "lib/embedding/model.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "lib/text/python_text.h"

namespace velmaris::embedding {
namespace {

constexpr auto kServiceTimeout = std::chrono::seconds(10);
constexpr const char* kWarmupText = "test warmup query";

vlog::Logger& logger() { return vlog::get("velmaris.embedding"); }

// Process-wide, as the callers use it from one thread at a time.
std::optional<std::string>& recorded() {
  static std::optional<std::string> backend;
  return backend;
}

std::string without_quotes(std::string_view value, char quote) {
  while (!value.empty() && value.front() == quote) value.remove_prefix(1);
  while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  return std::string(value);
}

std::optional<std::string> token_from_dotenv(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view trimmed = ::text::strip(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = ::text::strip(trimmed.substr(0, eq));
    if (key != "HF_TOKEN" && key != "HUGGINGFACE_TOKEN") continue;
    return without_quotes(without_quotes(::text::strip(trimmed.substr(eq + 1)), '"'), '\'');
  }
  return std::nullopt;
}

std::string service_url(const Backends& b) {
  std::string base = b.service_url;
  if (base.empty()) {
    std::optional<std::string> set = b.env->get("VELMARIS_EMBEDDING_API_URL");
    base = set && !set->empty() ? *set : kDefaultServiceUrl;
  }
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
// life of the process; a failed load leaves none, so the next call tries again.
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

}  // namespace

std::optional<std::string> _get_hf_token(const Backends& b) {
  for (const char* name : {"HF_TOKEN", "HUGGINGFACE_TOKEN"}) {
    if (std::optional<std::string> v = b.env->get(name); v && !v->empty()) return v;
  }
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
      recorded() = "hf_api";
      return v;
    }
  }
  if (std::optional<Vector> v = try_local(text, b); v && !v->empty()) {
    recorded() = "local";
    return v;
  }
  recorded().reset();
  return std::nullopt;
}

json::Value warmup_embedding_model(const Backends& b) {
  json::Value r = json::Value::object();
  if (std::optional<Vector> v = generate_embedding(kWarmupText, b)) {
    r["available"] = true;
    r["backend"] = recorded() ? json::Value(*recorded()) : json::Value(nullptr);
    r["dimensions"] = v->size();
    r["model"] = EMBEDDING_MODEL;
    return r;
  }
  r["available"] = false;
  r["backend"] = nullptr;
  r["reason"] = std::string("No embedding backend available. Set HF_TOKEN or install ") + kLocalRuntimeName + ".";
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
  r["current_backend"] = recorded() ? json::Value(*recorded()) : json::Value(nullptr);
  r["model"] = EMBEDDING_MODEL;
  r["dimensions"] = EMBEDDING_DIMENSIONS;
  return r;
}

std::optional<std::string> recorded_backend() { return recorded(); }

}  // namespace velmaris::embedding
