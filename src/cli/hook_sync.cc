#include "src/cli/hook_sync.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/text/python_text.h"
#include "src/config/installation.h"
#include "src/cli/hook_io.h"
#include "src/core/sync.h"
#include "src/embedding/embedding.h"
#include "src/server/pre_use_scan.h"

namespace velmaris::cli {
namespace {

constexpr std::size_t kMinPromptLength = 3;
constexpr std::size_t kPreviewLength = 100;

}  // namespace

int run_hook_sync(const CommandLine& line, std::istream& in) {
  const HookOptions& o = line.hook;
  set_up_hook_logging(o.debug);
  const vlog::Logger& log = vlog::get("velmaris");
  try {
    const std::optional<json::Value> read = read_hook_json(in, log);
    if (!read) return 0;
    const json::Value& payload = *read;

    const std::string prompt = first_text(payload, {"prompt", "user_message"});
    log.debug("Prompt: " + std::string(::text::utf8_prefix(prompt, kPreviewLength)) + "...");
    if (::text::code_points(::text::strip(prompt)) < kMinPromptLength) return 0;

    // The runner starts this process in its own directory, so the project is the host's
    // CLAUDE_PROJECT_DIR (else the working directory), and a relative folder lies under it.
    const config::Environment& env = config::process_environment();
    const std::filesystem::path project = config::hook_project_dir(env);
    const std::optional<std::filesystem::path> found_folder = hook_skills_folder(o, env, "syncing");
    if (!found_folder) return 0;
    const std::filesystem::path& folder = *found_folder;

    config::Neo4jSettings settings = config::get_neo4j_config(project);
    if (given(o.db_url)) settings.uri = *o.db_url;
    if (given(o.username)) settings.username = *o.username;
    if (given(o.password)) settings.password = *o.password;
    if (given(o.database)) settings.database = *o.database;

    core::SyncOptions options;
    options.settings = settings;
    options.search_strategy = o.strategy ? *o.strategy : (o.no_semantic ? "fulltext" : "smart");
    options.limit = o.limit;
    // The semantic search embeds the prompt: the service with a token (from the environment or
    // the project's .env), else the local model; the prompt hook never downloads it.
    options.embed = [project, &env](std::string_view text) -> std::optional<std::vector<double>> {
      return embedding::generate_embedding(std::string(text), embedding::Backends{.env = &env, .cwd = project});
    };
    std::optional<bool> scan;
    if (o.scan) {
      scan = true;
    } else if (o.no_scan) {
      scan = false;
    }
    options.scanner = server::pre_use_scan(scan, o.scan_threshold);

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
