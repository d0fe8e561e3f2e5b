#include "src/cli/hook_sync.h"

#include <exception>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/text/python_text.h"
#include "src/config/installation.h"
#include "src/core/sync.h"
#include "src/embedding/embedding.h"

namespace velmaris::cli {
namespace {

constexpr std::size_t kMinPromptLength = 3;
constexpr std::size_t kPreviewLength = 100;

void set_up_logging(bool debug) {
  if (debug) {
    vlog::set_root_level(vlog::Level::debug);
    vlog::set_sink(vlog::stderr_sink);
    return;
  }
  vlog::set_root_level(vlog::Level::critical);
  vlog::get("neo4j").set_level(vlog::Level::critical);
  vlog::get("neo4j.notifications").set_level(vlog::Level::critical);
}

// The first non-empty text among the keys; a value of another type counts as absent.
std::string first_text(const json::Value& payload, std::initializer_list<const char*> keys) {
  if (!payload.is_object()) return {};
  for (const char* key : keys) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return {};
}

// The parser's message quotes the input it read; bytes outside ASCII are shown as \xNN so
// that the record stays one clean line of text whatever the input held.
std::string printable(std::string_view message) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : message) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The hook's payload: all of standard input, refused past a bound that no prompt reaches, so
// that no input can hold the hook past its budget.
constexpr std::size_t kMaxPayloadBytes = 64u << 20;

std::string read_payload(std::istream& in) {
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    if (text.size() + static_cast<std::size_t>(in.gcount()) > kMaxPayloadBytes) {
      throw std::length_error("the payload is larger than " + std::to_string(kMaxPayloadBytes >> 20) + " MiB");
    }
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

int run_hook_sync(const CommandLine& line, std::istream& in) {
  const HookOptions& o = line.hook;
  set_up_logging(o.debug);
  const vlog::Logger& log = vlog::get("velmaris");
  try {
    json::Value payload;
    try {
      payload = json::Value::parse(read_payload(in));
    } catch (const std::exception& e) {
      log.error("Failed to read stdin: " + printable(e.what()));
      return 0;
    }

    const std::string prompt = first_text(payload, {"prompt", "user_message"});
    log.debug("Prompt: " + std::string(::text::utf8_prefix(prompt, kPreviewLength)) + "...");
    if (::text::code_points(::text::strip(prompt)) < kMinPromptLength) return 0;

    // The runner starts this process in its own directory, so the project is the host's
    // CLAUDE_PROJECT_DIR (else the working directory), and a relative folder lies under it.
    const config::Environment& env = config::process_environment();
    const std::filesystem::path project = config::hook_project_dir(env);
    const std::filesystem::path folder =
        given(o.skills_folder) ? config::hook_path(*o.skills_folder, env) : project / ".claude" / "skills";
    // The default folder belongs to the project, which may come from anyone: a `.claude` or
    // `.claude/skills` that is a symbolic link could point the sync at a folder outside it
    // (the user's own skills, say). A folder named with --skills-folder is followed.
    if (!given(o.skills_folder)) {
      for (const std::filesystem::path& part : {folder.parent_path(), folder}) {
        std::error_code ec;
        if (std::filesystem::symlink_status(part, ec).type() == std::filesystem::file_type::symlink) {
          log.debug("Not syncing: " + part.string() + " is a symbolic link (name the folder with --skills-folder)");
          return 0;
        }
      }
    }

    config::Neo4jSettings settings = config::get_neo4j_config(project);
    if (given(o.db_url)) settings.uri = *o.db_url;
    if (given(o.username)) settings.username = *o.username;
    if (given(o.password)) settings.password = *o.password;
    if (given(o.database)) settings.database = *o.database;

    core::SyncOptions options;
    options.settings = settings;
    options.search_strategy = o.strategy ? *o.strategy : (o.no_semantic ? "fulltext" : "smart");
    options.use_semantic = !o.no_semantic;
    options.limit = o.limit;
    // The semantic search embeds the prompt: the service with a token (from the environment or
    // the project's .env), else the local model; the prompt hook never downloads it.
    options.embed = [project, &env](std::string_view text) -> std::optional<std::vector<double>> {
      return embedding::generate_embedding(std::string(text), embedding::Backends{.env = &env, .cwd = project});
    };
    if (o.scan) {
      options.scan = true;
    } else if (o.no_scan) {
      options.scan = false;
    }
    options.scan_threshold = o.scan_threshold;

    const json::Value result = core::sync_skills_from_prompt(prompt, folder, options);
    log.debug("Sync result: " + json::dumps_indented(result, 2));
    if (auto blocked = result.find("blocked"); blocked != result.end() && !blocked->empty()) {
      std::string names;
      for (const json::Value& name : *blocked) {
        if (!names.empty()) names += ", ";
        names += json::py_str(name);
      }
      log.warning("SECURITY: Blocked " + std::to_string(blocked->size()) + " skills: " + names);
    }
    if (!result.value("success", false)) {
      log.error("Sync failed: " + json::py_str(result.value("error", json::Value(nullptr))));
    }
  } catch (const std::exception& e) {
    // The prompt is never held up by this hook, whatever went wrong.
    log.error(std::string("Sync failed: ") + e.what());
  } catch (...) {
    log.error("Sync failed: unknown error");
  }
  return 0;
}

}  // namespace velmaris::cli
