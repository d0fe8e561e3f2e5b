/*
 * Runs the interactive hook maintenance commands: clear, list, status, name indexes, install,
 * uninstall and fix-mcp. Each writes to the streams it is given and returns its exit status. The
 * folder commands go through skills_folder, which reports a refused folder on the error stream.
 * The graph commands read the Neo4j settings of the project directory and mask the URI before
 * showing it. The host commands turn their result maps into ✓ / ✗ lines through report.
 */
#include "src/cli/maintenance.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <filesystem>
#include <ostream>
#include <string>

#include "lib/bolt/uri.h"
#include "lib/json/json.h"
#include "src/cli/hook_io.h"
#include "src/config/installation.h"
#include "src/config/neo4j_settings.h"
#include "src/config/skills_location.h"
#include "src/core/neo4j_graph.h"
#include "src/core/search.h"
#include "src/core/skills_folder.h"
#include "src/embedding/embedding.h"
#include "src/host/host.h"

namespace velmaris::cli {
namespace {

constexpr const char* kCheck = "\u2713";
constexpr const char* kCross = "\u2717";

// --skills-folder as written (relative: to the working directory), else .claude/skills of the
// project, when config::check_skills_folder allows it; else nullopt after the line
// "✗ Not using {folder}: {reason}" on `err`.
std::optional<std::filesystem::path> skills_folder(const HookOptions& o, std::ostream& err) {
  const config::Environment& env = config::process_environment();
  // Unlike hook_skills_folder, a relative --skills-folder is taken as written, relative to the
  // working directory, not resolved under the project.
  const std::filesystem::path named = given(o.skills_folder) ? std::filesystem::path(*o.skills_folder)
                                                             : config::hook_project_dir(env) / ".claude" / "skills";
  config::SkillsFolderPlace place = config::check_skills_folder(named, env);
  if (!place.allowed()) {
    // The line shows the folder as check_skills_folder gives it back, not the path named above.
    err << kCross << " Not using " << place.folder.string() << ": " << place.refusal << "\n";
    return std::nullopt;
  }
  return std::move(place.folder);
}

std::string text_of(const json::Value& map, const char* key, const char* fallback) {
  auto it = map.find(key);
  // A missing key and a JSON null both give the fallback; any other value is rendered by py_str,
  // so the number 384 prints as 384.
  if (it == map.end() || it->is_null()) return fallback;
  return json::py_str(*it);
}

// A result map's ✓ / ✗ line; status 1 exactly when the operation failed.
int report(const json::Value& result, std::ostream& out) {
  // A map with no success key counts as a failure.
  if (result.value("success", false)) {
    out << kCheck << " " << text_of(result, "message", "") << "\n";
    return 0;
  }
  out << kCross << " " << text_of(result, "message", "") << "\n";
  return 1;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would match at the same place forever; `from` equal to `to` would change
  // nothing.
  if (from.empty() || from == to) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" to "aa" in "aa" gives "aaaa" after two replacements.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

int run_hook_clear(const CommandLine& line, Streams streams) {
  const std::optional<std::filesystem::path> checked = skills_folder(line.hook, streams.err);
  if (!checked) return 1;
  // The checked skills folder is mapped to its velmaris folder before clearing; the names of
  // protected skills are escaped before they are printed.
  const std::filesystem::path folder = core::get_velmaris_folder(*checked);
  const core::ClearOutcome outcome = core::clear_velmaris_skills(folder);
  streams.out << "Removed " << outcome.removed.size() << " skills\n";
  if (!outcome.protected_.empty()) {
    std::string names;
    for (const std::string& name : outcome.protected_) names += (names.empty() ? "" : ", ") + console_text(name);
    streams.out << "Protected (kept): " << names << "\n";
  }
  return 0;
}

int run_hook_list(const CommandLine& line, Streams streams) {
  const std::optional<std::filesystem::path> folder = skills_folder(line.hook, streams.err);
  if (!folder) return 1;
  json::Value listing = core::list_active_skills(*folder);
  // The folder as it was named.
  if (given(line.hook.skills_folder)) listing["folder"] = *line.hook.skills_folder;
  // The index is the project's and its names the graph's: shown without their control characters.
  streams.out << "Velmaris folder: " << console_text(text_of(listing, "folder", "")) << "\n";
  streams.out << "Last query: " << console_text(text_of(listing, "last_query", "N/A")) << "\n";
  streams.out << "Last sync: " << console_text(text_of(listing, "last_sync", "N/A")) << "\n";
  streams.out << "\n";
  // The count and the names come from this one entry; each name is passed through py_str and then
  // console_text.
  const json::Value& skills = listing["skills"];
  streams.out << "Active skills (" << skills.size() << "):\n";
  for (const auto& [key, name] : skills.items()) streams.out << "  - " << console_text(json::py_str(name)) << "\n";
  return 0;
}

int run_hook_status(const CommandLine& line, Streams streams) {
  std::ostream& out = streams.out;
  // A missing key reads as False.
  auto flag = [](const json::Value& map, const char* key) { return map.value(key, false) ? "True" : "False"; };
  out << "=== Velmaris Status ===\n\nEmbedding Backend:\n";
  const json::Value status = embedding::get_embedding_status();
  out << "  HF API available: " << flag(status, "hf_api_available") << "\n";
  out << "  Local model available: " << flag(status, "local_available") << "\n";
  out << "  Model: " << text_of(status, "model", "") << "\n";
  if (line.hook.warmup) {
    out << "\nWarming up embedding model...\n";
    // Flushed so that the message appears before a warm-up that may be slow.
    out.flush();
    embedding::Backends backends;
    backends.fetch_model = true;  // an interactive command: it may download the local model
    const json::Value warm = embedding::warmup_embedding_model(backends);
    if (warm.value("available", false)) {
      out << "  Backend: " << text_of(warm, "backend", "None") << "\n";
      out << "  Dimensions: " << text_of(warm, "dimensions", "None") << "\n";
    } else {
      out << "  Error: " << text_of(warm, "reason", "Unknown") << "\n";
    }
  }

  const config::Neo4jSettings settings = config::get_neo4j_config(config::hook_project_dir(config::process_environment()));
  out << "\nNeo4j Connection:\n";
  // A password written into the URI is never shown, here or in the driver's error text.
  const std::string shown_uri = console_text(bolt::masked_uri(settings.uri));
  out << "  URI: " << (settings.uri.empty() ? std::string("Not configured") : shown_uri) << "\n";
  out << "  Database: " << console_text(settings.database) << "\n";
  // Only informational: a missing URI or password still returns 0 here, unlike
  // run_hook_name_indexes.
  if (settings.uri.empty() || settings.password.empty()) {
    out << "  Status: Not configured (missing URI or password)\n";
    return 0;
  }
  // An empty failure text means connected; the text comes from driver creation, from the
  // connectivity check or from a thrown exception.
  std::string failure;
  try {
    core::DriverOrError created = core::create_neo4j_driver(settings);
    if (!created.driver) {
      failure = created.error ? created.error->text : "no driver";
    } else {
      if (std::optional<core::GraphError> e = created.driver->verify_connectivity()) failure = e->text;
      created.driver->close();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    out << "  Status: Connected " << kCheck << "\n";
  } else {
    // The raw URI inside the driver's text is swapped for the masked one before control bytes are
    // escaped.
    out << "  Status: Failed - " << console_text(replaced(failure, settings.uri, shown_uri)) << "\n";
  }
  return 0;
}

int run_hook_name_indexes(const CommandLine&, Streams streams) {
  std::ostream& out = streams.out;
  const config::Neo4jSettings settings = config::get_neo4j_config(config::hook_project_dir(config::process_environment()));
  const std::string shown_uri = console_text(bolt::masked_uri(settings.uri));
  out << "=== Velmaris Name Indexes ===\n\n";
  out << "  URI: " << (settings.uri.empty() ? std::string("Not configured") : shown_uri) << "\n";
  out << "  Database: " << console_text(settings.database) << "\n";
  if (settings.uri.empty() || settings.password.empty()) {
    out << "  Status: Not configured (missing URI or password)\n";
    return 1;
  }
  // The lambda prints the masked, escaped failure line and returns 1, so each caller can return it
  // directly.
  const auto failed = [&](const std::string& text) {
    out << "  Status: Failed - " << console_text(replaced(text, settings.uri, shown_uri)) << "\n";
    return 1;
  };
  // One driver's calls end 11 s after it was made, so each step of the wait has its own.
  const auto connect = [&](std::string& error) -> std::unique_ptr<core::GraphDriver> {
    core::DriverOrError made = core::create_neo4j_driver(settings);
    // The error is left as it was when a driver is made, so callers test the pointer, not the
    // text.
    if (!made.driver) error = made.error ? made.error->text : "no driver";
    return std::move(made.driver);
  };
  std::string error;
  {
    // Creating the indexes uses its own driver, which is closed before the result is checked.
    std::unique_ptr<core::GraphDriver> driver = connect(error);
    if (!driver) return failed(error);
    std::optional<core::GraphError> created = core::create_name_indexes(*driver, settings.database);
    driver->close();
    if (created) return failed(created->text);
  }
  constexpr auto kWait = std::chrono::minutes(10);
  // The ten minutes are counted from after the indexes were created.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The loop polls every 500 ms with a new driver each round. It ends when every index is ONLINE,
  // on the first FAILED or missing index, or after the deadline.
  for (;;) {
    std::unique_ptr<core::GraphDriver> driver = connect(error);
    if (!driver) return failed(error);
    const core::QueryResult states = core::name_index_states(*driver, settings.database);
    if (!states.ok()) return failed(states.error->text);
    std::size_t online = 0;
    for (const char* name : core::kNameIndexNames) {
      const auto row = std::find_if(states.rows.begin(), states.rows.end(),
                                    [&](const json::Value& r) { return r.value("name", std::string()) == name; });
      // An index that existed after creation but is missing now ends the wait with a failure.
      if (row == states.rows.end()) return failed(std::string("index ") + name + " was dropped meanwhile");
      const std::string state = row->value("state", std::string());
      if (state == "FAILED") {
        const std::string failure = row->value("failure", std::string());
        // Only the first line of the failure text is printed.
        out << "  " << name << ": FAILED - " << console_text(failure.substr(0, failure.find('\n'))) << "\n";
        // A failed index only stands in the way of the next attempt: the smart search reads
        // every skill while it is not online, so dropping it changes no result.
        if (std::optional<core::GraphError> dropped = core::drop_name_index(*driver, settings.database, name))
          return failed(dropped->text);
        out << "  The index could not be built and was dropped. A TEXT index holds values of at most "
            << core::kNameIndexMaxBytes << " bytes (UTF-8): shorten every skill name and description\n"
            << "  beyond that, then run this command again. Until then the smart search reads every skill.\n";
        driver->close();
        return 1;
      }
      // Any state other than ONLINE or FAILED just keeps the loop waiting.
      if (state == "ONLINE") ++online;
    }
    driver->close();
    if (online == std::size(core::kNameIndexNames)) break;
    // The deadline is checked only after a full poll, so the last poll can fall after it.
    if (std::chrono::steady_clock::now() >= deadline) {
      out << "  Status: Still being built after " << std::chrono::duration_cast<std::chrono::seconds>(kWait).count()
          << " s; the smart search uses the indexes once both are online\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Reached only when every named index is ONLINE.
  for (const char* name : core::kNameIndexNames) out << "  " << name << ": ONLINE " << kCheck << "\n";
  out << "  The smart search now reads only the skills that may match. While these indexes exist,\n"
      << "  Neo4j refuses to write a skill name or description longer than " << core::kNameIndexMaxBytes
      << " bytes (UTF-8).\n";
  return 0;
}

int run_hook_install(const CommandLine& line, Streams streams) {
  const HookOptions& o = line.hook;
  const json::Value result =
      host::install_velmaris_hook(o.scope, o.project_root, o.skills_folder, host::process_context());
  const int status = report(result, streams.out);
  // The command line and restart hint are shown only on a fresh install; an existing hook whose
  // timeouts were corrected gets only the restart hint; a failure prints nothing more.
  if (status == 0 && !result.value("already_installed", false)) {
    streams.out << "  Command: " << text_of(result, "command", "N/A") << "\n\n"
                << "  Restart Claude Code to activate the hook.\n";
  } else if (status == 0 && result.value("timeouts_corrected", false)) {
    streams.out << "\n  Restart Claude Code to apply the change.\n";
  }
  return status;
}

int run_hook_uninstall(const CommandLine& line, Streams streams) {
  // The status is 0 or 1, as report decides from the success flag.
  return report(host::uninstall_velmaris_hook(line.hook.scope, line.hook.project_root, host::process_context()),
                streams.out);
}

int run_hook_fix_mcp(const CommandLine& line, Streams streams) {
  const json::Value result = host::fix_mcp_json_uv_path(line.hook.project_root, host::process_context());
  const int status = report(result, streams.out);
  // The path is shown only after a success.
  if (status == 0) streams.out << "  Path: " << text_of(result, "path", "") << "\n";
  return status;
}

}  // namespace velmaris::cli
