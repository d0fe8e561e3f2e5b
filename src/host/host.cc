/*
 * Installs, removes and rewrites hook entries in a settings.json under a .claude folder, located
 * in the home directory (scope "global") or in a project root or the working directory, and points
 * the velmaris server entry of a .mcp.json at the resolved runner binary. Each operation reads the
 * file with read_text (regular files only, size-capped), parses it while keeping numbers as
 * written, checks its shape with event_list, and writes it back whole with write_document. Shape
 * problems are raised as ShapeError and, like missing or unparsable files, become a {success:
 * false, message} result. HostContext carries the paths plus two callbacks, for finding the runner
 * and checking that it starts Velmaris, so callers can replace them; process_context fills them
 * from the running process. check_runs_version runs a command in a child shell with a deadline and
 * compares its first output line with the expected version.
 */
#include "src/host/host.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "build_info.h"
#include "lib/fs/fs.h"
#include "lib/text/python_text.h"
#include "src/config/installation.h"

// The process environment, copied into the child's environment by check_runs_version.
extern char** environ;

namespace velmaris::host {
namespace {

namespace fs = std::filesystem;

// No settings or .mcp.json file comes near this; a larger one is refused, not read.
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

// Wraps an errno code and the path in a runtime_error carrying fsutil's message text.
[[noreturn]] void raise_os_error(int code, const fs::path& path) {
  throw std::runtime_error(fsutil::errno_text(code, path));
}

// The file's bytes, or nullopt when there is no file at `path`. Only a regular file is read
// (opened without blocking, so a FIFO or a device planted at the name never stalls the
// caller); anything else fails.
std::optional<std::string> read_text(const fs::path& path) {
  // The read fails once the file exceeds kMaxFileBytes (16 MiB).
  std::string text;
  fsutil::Status read = fsutil::read_file(path, text, kMaxFileBytes);
  if (read) return text;
  const int code = read.error().code.value();
  // ENOTDIR means a parent of the path is not a folder, which also counts as no file here.
  if (code == ENOENT || code == ENOTDIR) return std::nullopt;
  // read_file's EINVAL is reported as a non-regular file; every other failure propagates as its
  // own message.
  if (code == EINVAL) throw std::runtime_error("Not a regular file: '" + path.string() + "'");
  throw std::runtime_error(read.error().message);
}

// Deeper nesting counts as not JSON, as it does for Python's json.loads near its recursion
// limit; the writer recurses once per level.
constexpr int kMaxDocumentNesting = 900;

// The document with every number kept as written, so that a rewrite changes only what the
// operation changes (an integer beyond 64 bits stays exact, 1.50 stays 1.50).
std::optional<json::Value> parse(const std::string& text) {
  // Checked before parsing, so neither the parser nor the writer ever recurses past 900 levels; a
  // deeper document is treated like invalid JSON.
  if (json::nests_deeper_than(text, kMaxDocumentNesting)) return std::nullopt;
  return json::parse_keeping_numbers(text);
}

// Two-space indentation; only the .mcp.json rewrite asks for a final newline. A failed write
// becomes a runtime_error.
void write_document(const fs::path& path, const json::Value& doc, bool final_newline) {
  std::string text = json::dumps_indented(doc, 2);
  if (final_newline) text += '\n';
  if (fsutil::Status s = fsutil::write_file_atomic(path, text); !s) throw std::runtime_error(s.error().message);
}

// The shape shared by every failed operation: success false plus a message.
json::Value failure(std::string message) {
  json::Value r = json::Value::object();
  r["success"] = false;
  r["message"] = std::move(message);
  return r;
}

// An empty text counts as not given, so an empty project root falls back to the working directory.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// A member's structure other than the settings format expects: reported, nothing written.
struct ShapeError {
  std::string what;
};

std::string shape_message(const fs::path& path, const ShapeError& e) {
  return "Unexpected structure in settings file: " + path.string() + " (" + e.what + ")";
}

// The settings document's hooks → event list, checked for shape on the way. Returns null when
// `hooks` or the event is missing (and `create` is false).
json::Value* event_list(json::Value& doc, const char* event, bool create) {
  // Validates the whole event list, not just the part an operation uses, so nothing is written
  // into a document of the wrong shape. For example, {"hooks": {"UserPromptSubmit": {}}} raises
  // "hooks.UserPromptSubmit is not a list". An entry whose hooks member is missing or null, or a
  // command without a command member, passes.
  if (!doc.is_object()) throw ShapeError{"the document is not an object"};
  auto hooks = doc.find("hooks");
  if (hooks == doc.end()) {
    if (!create) return nullptr;
    doc["hooks"] = json::Value::object();
    // Looked up again to obtain an iterator to the member just inserted.
    hooks = doc.find("hooks");
  }
  if (!hooks->is_object()) throw ShapeError{"hooks is not an object"};
  auto list = hooks->find(event);
  if (list == hooks->end()) {
    if (!create) return nullptr;
    (*hooks)[event] = json::Value::array();
    list = hooks->find(event);
  }
  if (!list->is_array()) throw ShapeError{std::string("hooks.") + event + " is not a list"};
  for (const json::Value& entry : *list) {
    if (!entry.is_object()) throw ShapeError{std::string("an entry of hooks.") + event + " is not an object"};
    auto commands = entry.find("hooks");
    if (commands == entry.end() || commands->is_null()) continue;
    if (!commands->is_array()) throw ShapeError{std::string("the hooks of an entry of ") + event + " are not a list"};
    for (const json::Value& command : *commands) {
      if (!command.is_object()) throw ShapeError{std::string("a command of ") + event + " is not an object"};
      auto text = command.find("command");
      if (text != command.end() && !text->is_string()) {
        throw ShapeError{std::string("a command text of ") + event + " is not a text"};
      }
    }
  }
  return &*list;
}

// A command's `command` member; a command without one counts as the empty text.
std::string command_text(const json::Value& command) {
  auto it = command.find("command");
  // get<std::string> relies on event_list having already checked that any command member is a
  // string; every caller runs after that check.
  return it == command.end() ? std::string() : it->get<std::string>();
}

bool contains(const std::string& text, std::string_view marker) { return text.find(marker) != std::string::npos; }

// The entry's command list; empty when the entry has none (missing or null).
const json::Value& commands_of(const json::Value& entry) {
  // A static empty array, so that a reference can be returned for entries without commands.
  static const json::Value kNone = json::Value::array();
  auto it = entry.find("hooks");
  return it == entry.end() || it->is_null() ? kNone : *it;
}

// True when the first command of a non-empty command list carries the marker. An entry
// without `hooks` counts as one command without `command`, which carries no marker.
bool first_command_has(const json::Value& entry, std::string_view marker) {
  const json::Value& commands = commands_of(entry);
  // For example, an entry {"matcher": ".*"} has no commands and returns false, as does an entry
  // whose marker sits only in its second command.
  return !commands.empty() && contains(command_text(commands.front()), marker);
}

// Builds {"matcher": m, "hooks": [{"type": "command", "command": c, "timeout": t}]}, the entry
// shape install writes for both events.
json::Value make_entry(const char* matcher, const std::string& command, int timeout_seconds) {
  json::Value hook = json::Value::object();
  hook["type"] = "command";
  hook["command"] = command;
  hook["timeout"] = timeout_seconds;
  json::Value entry = json::Value::object();
  entry["matcher"] = matcher;
  entry["hooks"] = json::Value::array({hook});
  return entry;
}

// Sets `seconds` as the time-out of every command of the event's entries that carries `marker`
// and still has the value earlier releases wrote, `seconds` * 1000 (meant as milliseconds, read
// by the host as seconds). Returns how many it set; a time-out of any other value is the user's
// and stays, and members of another shape are passed over.
std::size_t correct_millisecond_timeouts(json::Value& doc, const char* event, std::string_view marker,
                                         int seconds) {
  // Unlike event_list, this never throws: anything of the wrong shape is skipped. Example with
  // seconds = 10: a marked command with timeout 10000 becomes 10, while 9000, 10 and "10000" stay
  // unchanged.
  std::size_t corrected = 0;
  if (!doc.is_object()) return corrected;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return corrected;
  auto entries = hooks->find(event);
  if (entries == hooks->end() || !entries->is_array()) return corrected;
  for (json::Value& entry : *entries) {
    if (!entry.is_object()) continue;
    auto commands = entry.find("hooks");
    if (commands == entry.end() || !commands->is_array()) continue;
    for (json::Value& command : *commands) {
      if (!command.is_object()) continue;
      auto text = command.find("command");
      if (text == command.end() || !text->is_string() || !contains(text->get<std::string>(), marker)) continue;
      auto timeout = command.find("timeout");
      if (timeout == command.end() || !timeout->is_number_integer() ||
          *timeout != static_cast<std::int64_t>(seconds) * 1000) {
        continue;
      }
      *timeout = seconds;
      ++corrected;
    }
  }
  return corrected;
}

// Covers both hooks; a total of zero tells install that nothing needs writing.
std::size_t correct_millisecond_timeouts(json::Value& doc) {
  return correct_millisecond_timeouts(doc, "UserPromptSubmit", kSyncMarker, kSyncTimeoutSeconds) +
         correct_millisecond_timeouts(doc, "SessionStart", kUpdateCheckMarker, kUpdateCheckTimeoutSeconds);
}

// Python's re with a str pattern: \s and \w are Unicode-aware.
class Pattern {
 public:
  // PCRE2_UTF | PCRE2_UCP give the Unicode-aware \s and \w. The patterns are fixed literals, so a
  // compile failure is a logic_error.
  explicit Pattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("bad pattern");
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() { pcre2_code_free(code_); }

  // Every non-overlapping match replaced by nothing.
  std::string erase_all(const std::string& text) const { return substitute(text, PCRE2_SUBSTITUTE_GLOBAL); }

  // The first capture group of the first match, or nullopt.
  std::optional<std::string> first_group(const std::string& text) const {
    // The match data is sized from the pattern. rc >= 2 means group 1 was set, and ovector entries
    // 2 and 3 are its start and end.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    std::optional<std::string> group;
    if (rc >= 2) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      group = text.substr(ov[2], ov[3] - ov[2]);
    }
    pcre2_match_data_free(data);
    return group;
  }

 private:
  std::string substitute(const std::string& text, uint32_t options) const {
    // Starts with room for the whole text plus a terminator. With
    // PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, a buffer that is too small returns PCRE2_ERROR_NOMEMORY
    // with the needed length in `size`, and the loop retries at that size. Erasing only shrinks
    // text, so the first attempt normally fits.
    std::string out(text.size() + 1, '\0');
    for (;;) {
      PCRE2_SIZE size = out.size();
      const int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                      options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                      reinterpret_cast<PCRE2_SPTR>(""), 0,
                                      reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.resize(size + 1);
        continue;
      }
      if (rc < 0) throw std::runtime_error("pattern substitution failed");
      // On success, `size` is the output length without the terminator.
      out.resize(size);
      return out;
    }
  }

  pcre2_code* code_ = nullptr;
};

const Pattern& strategy_option() {
  // The leading whitespace is part of the match, so erasing it leaves no double space. For
  // example, "x hook sync --strategy smart" becomes "x hook sync".
  static const Pattern p(R"(\s+--strategy\s+\w+)");
  return p;
}
const Pattern& no_semantic_option() {
  static const Pattern p(R"(\s+--no-semantic)");
  return p;
}
const Pattern& strategy_word() {
  static const Pattern p(R"(--strategy\s+(\w+))");
  return p;
}

// The start offset of strip()'s view is kept, so leading whitespace survives. Example: "  a b \n"
// strips to "a b" at offset 2, and the result is "  a b".
std::string rstrip(std::string text) {
  const std::string_view kept = ::text::strip(text);
  // strip() trims both ends; only the end may go here.
  const std::size_t start = static_cast<std::size_t>(kept.data() - text.data());
  return text.substr(0, start + kept.size());
}

// The document of uninstall, set and get: nullopt with `result` set when the call ends here.
struct Loaded {
  std::optional<json::Value> doc;
  json::Value result;
};

// A missing file gives `missing_message`; text that does not parse, or nests too deeply, gives the
// invalid-JSON failure; otherwise `result` is left null.
Loaded load_existing(const fs::path& path, const std::string& missing_message) {
  std::optional<std::string> text = read_text(path);
  if (!text) return {std::nullopt, failure(missing_message)};
  std::optional<json::Value> doc = parse(*text);
  if (!doc) return {std::nullopt, failure("Invalid JSON in settings file: " + path.string())};
  return {std::move(doc), json::Value()};
}

// With HOME unset, home is empty, so the global settings path becomes relative.
std::string home_from_environment() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

// A failing current_path leaves cwd empty instead of throwing. The runner check is given 120 s.
HostContext process_context() {
  HostContext c;
  c.home = home_from_environment();
  std::error_code ec;
  c.cwd = fs::current_path(ec);
  c.executable_dir = config::installation_directory();
  c.installation = config::runner_directory();
  c.resolve_runner = [] { return resolve_uv_binary(); };
  c.verify_runner = [](const std::string& command) {
    return check_runs_version(command, VELMARIS_VERSION, std::chrono::seconds(120));
  };
  return c;
}

// Any scope other than "global" uses the project root or the working directory; for example, scope
// "local" with an empty root gives cwd/.claude/settings.json.
fs::path settings_path(const std::string& scope, const std::optional<std::string>& project_root,
                       const HostContext& context) {
  if (scope == "global") return context.home / ".claude" / "settings.json";
  const fs::path root = given(project_root) ? fs::path(*project_root) : context.cwd;
  return root / ".claude" / "settings.json";
}

json::Value install_velmaris_hook(const std::string& scope, const std::optional<std::string>& project_root,
                                  const std::optional<std::string>& skills_folder, const HostContext& context) {
  const fs::path path = settings_path(scope, project_root, context);
  std::error_code ec;
  // The folder is created before anything else, so the later write has somewhere to go; a failure
  // throws rather than returning a result.
  fs::create_directories(path.parent_path(), ec);
  if (ec) raise_os_error(ec.value(), path.parent_path());

  json::Value doc = json::Value::object();
  // A missing, empty or whitespace-only file starts from an empty object.
  if (std::optional<std::string> text = read_text(path); text && !::text::strip(*text).empty()) {
    std::optional<json::Value> parsed = parse(*text);
    if (!parsed) return failure("Invalid JSON in settings file: " + path.string());
    doc = std::move(*parsed);
  }

  try {
    // Creating the lists here changes only the in-memory document. "Already installed" looks only
    // at the first command of each entry.
    for (const json::Value& entry : *event_list(doc, "UserPromptSubmit", true)) {
      if (first_command_has(entry, kSyncMarker)) {
        json::Value r = json::Value::object();
        r["success"] = true;
        r["already_installed"] = true;
        // An existing install touches the file only when a millisecond time-out needed correcting.
        if (correct_millisecond_timeouts(doc) == 0) {
          r["message"] = "Hook already installed in " + path.string();
        } else {
          write_document(path, doc, false);
          r["timeouts_corrected"] = true;
          r["message"] = "Corrected the hook time-outs to seconds (" + std::to_string(kSyncTimeoutSeconds) +
                         " s for the prompt sync, " + std::to_string(kUpdateCheckTimeoutSeconds) +
                         " s for the update check) in " + path.string();
        }
        r["path"] = path.string();
        return r;
      }
    }
    // Both lists exist from here on; members may move while one is added, so take them after.
    event_list(doc, "SessionStart", true);
    json::Value& prompt_entries = *event_list(doc, "UserPromptSubmit", false);
    json::Value& session_entries = *event_list(doc, "SessionStart", false);

    // This failure comes before any write, so the file stays as it was.
    if (context.installation.empty()) {
      return failure("Velmaris is not installed with its runner: no runner project beside " +
                     context.executable_dir.string() + " (install it with cmake --install, see the README)");
    }
    // Both the runner path and the installation folder go through shell_word, so a folder with
    // spaces stays one word in the command.
    const std::string runner = shell_word(context.resolve_runner());
    const std::string base = runner + " --directory " + shell_word(context.installation.string()) + " run graviloom";
    std::optional<std::string> folder;
    if (given(skills_folder)) {
      folder = *skills_folder;
    } else if (scope == "local") {
      // Absolute: the hook takes a relative folder under the project it runs for, so a relative
      // project root would be counted twice.
      const fs::path root = given(project_root) ? context.cwd / fs::path(*project_root) : context.cwd;
      folder = (root / ".claude" / "skills").string();
    }
    std::string sync_command = base + " hook sync";
    if (folder) sync_command += " --skills-folder " + shell_word(*folder);
    const std::string update_command = base + " hook update-check";

    // A hook that the runner cannot start would fail every prompt: check before writing.
    if (std::optional<std::string> why = context.verify_runner(base + " --version")) return failure(*why);

    // Entries of an earlier release that stay (an update check, a sync command not in first
    // place) get their time-outs corrected in the same write.
    correct_millisecond_timeouts(doc);
    // The sync entry is always appended, since no entry had the marker in first place. The update
    // check is added only when no SessionStart entry already leads with its marker.
    prompt_entries.push_back(make_entry(".*", sync_command, kSyncTimeoutSeconds));
    bool has_update_check = false;
    for (const json::Value& entry : session_entries) has_update_check |= first_command_has(entry, kUpdateCheckMarker);
    if (!has_update_check) session_entries.push_back(make_entry("", update_command, kUpdateCheckTimeoutSeconds));

    write_document(path, doc, false);
    json::Value r = json::Value::object();
    r["success"] = true;
    r["already_installed"] = false;
    r["message"] = "Installed UserPromptSubmit + SessionStart hooks in " + path.string();
    r["path"] = path.string();
    r["command"] = sync_command;
    return r;
  } catch (const ShapeError& e) {
    return failure(shape_message(path, e));
  }
}

// An entry is removed whole when any of its commands carries the sync marker, together with any
// other commands it holds. SessionStart entries, including the update check, are left as they are.
json::Value uninstall_velmaris_hook(const std::string& scope, const std::optional<std::string>& project_root,
                                    const HostContext& context) {
  const fs::path path = settings_path(scope, project_root, context);
  Loaded loaded = load_existing(path, "Settings file not found: " + path.string());
  if (!loaded.doc) return loaded.result;
  json::Value& doc = *loaded.doc;
  try {
    json::Value* entries = event_list(doc, "UserPromptSubmit", false);
    if (entries == nullptr) return failure("No UserPromptSubmit hooks found");
    json::Value kept = json::Value::array();
    std::size_t dropped = 0;
    for (json::Value& entry : *entries) {
      bool sync = false;
      for (const json::Value& command : commands_of(entry)) sync |= contains(command_text(command), kSyncMarker);
      if (sync) {
        ++dropped;
      } else {
        kept.push_back(std::move(entry));
      }
    }
    // When nothing matches, the call fails and nothing is written.
    if (dropped == 0) return failure("No Velmaris hooks found to remove");
    *entries = std::move(kept);
    write_document(path, doc, false);
    json::Value r = json::Value::object();
    r["success"] = true;
    r["message"] = "Removed " + std::to_string(dropped) + " Velmaris hook(s) from " + path.string();
    r["path"] = path.string();
    return r;
  } catch (const ShapeError& e) {
    return failure(shape_message(path, e));
  }
}

// Every command carrying the sync marker is rewritten: any "--strategy word" is removed, then any
// "--no-semantic", trailing whitespace is trimmed, and the new strategy is appended. Example: "x
// hook sync --no-semantic --strategy smart" with "fulltext" becomes "x hook sync --strategy
// fulltext".
json::Value set_hook_search_strategy(const std::string& strategy, const std::string& scope,
                                     const std::optional<std::string>& project_root, const HostContext& context) {
  const fs::path path = settings_path(scope, project_root, context);
  Loaded loaded = load_existing(path, "Settings file not found: " + path.string() + ". Run install_hook first.");
  if (!loaded.doc) return loaded.result;
  json::Value& doc = *loaded.doc;
  try {
    json::Value* entries = event_list(doc, "UserPromptSubmit", false);
    if (entries == nullptr) return failure("No UserPromptSubmit hooks found. Run install_hook first.");
    bool matched = false;
    for (json::Value& entry : *entries) {
      auto commands = entry.find("hooks");
      // event_list has already checked that a present, non-null hooks member is an array of
      // objects.
      if (commands == entry.end() || commands->is_null()) continue;
      for (json::Value& command : *commands) {
        const std::string text = command_text(command);
        if (!contains(text, kSyncMarker)) continue;
        matched = true;
        std::string rewritten = no_semantic_option().erase_all(strategy_option().erase_all(text));
        command["command"] = rstrip(std::move(rewritten)) + " --strategy " + strategy;
      }
    }
    if (!matched) return failure("Velmaris hook not found. Run install_hook first.");
    write_document(path, doc, false);
    json::Value r = json::Value::object();
    r["success"] = true;
    r["message"] = "Search strategy set to: " + strategy;
    r["path"] = path.string();
    r["strategy"] = strategy;
    return r;
  } catch (const ShapeError& e) {
    return failure(shape_message(path, e));
  }
}

// The first command carrying the sync marker decides: an explicit --strategy word wins, then
// --no-semantic means "fulltext", and anything else means "smart".
json::Value get_hook_search_strategy(const std::string& scope, const std::optional<std::string>& project_root,
                                     const HostContext& context) {
  const fs::path path = settings_path(scope, project_root, context);
  Loaded loaded = load_existing(path, "Settings file not found: " + path.string());
  if (!loaded.doc) return loaded.result;
  json::Value& doc = *loaded.doc;
  try {
    json::Value* entries = event_list(doc, "UserPromptSubmit", false);
    if (entries == nullptr) return failure("No UserPromptSubmit hooks found");
    for (const json::Value& entry : *entries) {
      for (const json::Value& command : commands_of(entry)) {
        const std::string text = command_text(command);
        if (!contains(text, kSyncMarker)) continue;
        std::string strategy = "smart";
        if (std::optional<std::string> word = strategy_word().first_group(text)) {
          strategy = *word;
        } else if (contains(text, "--no-semantic")) {
          strategy = "fulltext";
        }
        json::Value r = json::Value::object();
        r["success"] = true;
        r["strategy"] = strategy;
        r["path"] = path.string();
        return r;
      }
    }
    return failure("Velmaris hook not found");
  } catch (const ShapeError& e) {
    return failure(shape_message(path, e));
  }
}

namespace {

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable qualifies; folders are excluded
  // because access(X_OK) is true for searchable folders.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Example: PATH "/a::/b" tries /a/uv, then uv in the working directory, then /b/uv. A PATH that is
// set but empty searches nothing. The fixed candidates below are checked only for existence, and
// bare "uv" is the last resort.
std::string resolve_uv_binary(const std::optional<std::string>& path_variable, const fs::path& home) {
  // The PATH search of the usual command lookup: every entry in order, an empty entry naming
  // the working directory; an unset PATH searches the system's default.
  const std::string search = path_variable ? *path_variable : std::string("/bin:/usr/bin");
  if (!search.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = search.find(':', start);
      const std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      const fs::path candidate = dir.empty() ? fs::path("uv") : fs::path(dir) / "uv";
      if (is_executable_file(candidate)) return candidate.string();
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const fs::path& candidate : {home / ".local" / "bin" / "uv", home / ".cargo" / "bin" / "uv",
                                    fs::path("/usr/local/bin/uv"), home / "AppData" / "Local" / "uv" / "uv.exe",
                                    home / ".local" / "bin" / "uv.exe"}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return "uv";
}

std::string resolve_uv_binary() {
  const char* path = std::getenv("PATH");
  return resolve_uv_binary(path ? std::optional<std::string>(path) : std::nullopt, home_from_environment());
}

json::Value fix_mcp_json_uv_path(const std::optional<std::string>& project_root, const HostContext& context) {
  // Without a project root, the file is looked for two levels above the runner folder, or above
  // the executable's folder when there is no runner folder.
  const fs::path folder = given(project_root) ? fs::path(*project_root)
                                               : (context.installation.empty() ? context.executable_dir
                                                                               : context.installation)
                                                     .parent_path()
                                                     .parent_path();
  const fs::path path = folder / ".mcp.json";
  std::optional<std::string> text = read_text(path);
  if (!text) return failure(".mcp.json not found at " + path.string());
  std::optional<json::Value> doc = parse(*text);
  if (!doc) return failure(".mcp.json is not valid JSON");
  if (!doc->is_object()) return failure(".mcp.json has an unexpected structure: the document is not an object");
  auto servers = doc->find("mcpServers");
  if (servers == doc->end()) return failure("No 'velmaris' server found in .mcp.json");
  if (!servers->is_object()) return failure(".mcp.json has an unexpected structure: mcpServers is not an object");
  auto entry = servers->find("velmaris");
  if (entry == servers->end()) return failure("No 'velmaris' server found in .mcp.json");
  if (!entry->is_object()) return failure(".mcp.json has an unexpected structure: the velmaris entry is not an object");

  auto command = entry->find("command");
  // A missing command member is reported as "uv".
  const json::Value old_command = command == entry->end() ? json::Value("uv") : *command;
  // Only the command member changes; the rest of the document, numbers included, is written back
  // as parsed, with a final newline.
  const std::string new_command = context.resolve_runner();
  (*entry)["command"] = new_command;
  write_document(path, *doc, true);

  json::Value r = json::Value::object();
  r["success"] = true;
  r["path"] = path.string();
  r["old_command"] = old_command;
  r["new_command"] = new_command;
  // py_str renders the old value in Python str() form, so a non-string command still appears in
  // the message.
  r["message"] = "Updated velmaris command: " + json::py_str(old_command) + " -> " + new_command;
  return r;
}

// Returned unquoted only when non-empty and made entirely of the listed characters. Otherwise the
// text is single-quoted, with each ' written as '"'"'; for example, it's becomes 'it'"'"'s and the
// empty text becomes ''.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                          "@%+=:,./_-") == std::string::npos;
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

// The last non-empty line of a process's output, for an error text.
std::string last_line(const std::string& text) {
  // Example: "ok\nerror: x\n\n" strips to "ok\nerror: x", and "error: x" is kept, cut by
  // utf8_prefix at 300.
  std::string_view rest = ::text::strip(text);
  const std::size_t nl = rest.rfind('\n');
  if (nl != std::string_view::npos) rest = rest.substr(nl + 1);
  return std::string(::text::utf8_prefix(::text::strip(rest), 300));
}

}  // namespace

std::optional<std::string> check_runs_version(const std::string& command, const std::string& version,
                                              std::chrono::milliseconds timeout) {
  const std::string shown = "The runner does not start Velmaris, so no hook was written: " + command;
  // The command runs in a fresh temporary folder, which is removed afterwards, so it does not run
  // in the caller's working directory.
  std::string scratch_template = (fs::temp_directory_path() / "velmaris-runner-check.XXXXXX").string();
  if (::mkdtemp(scratch_template.data()) == nullptr) return shown + ": " + fsutil::errno_text(errno, scratch_template);
  const std::string scratch = scratch_template;

  std::vector<std::string> env_text;
  // The length 25 is that of "VELMARIS_NO_UPDATE_CHECK="; any inherited value is dropped and =1
  // appended, so the child skips its update check.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VELMARIS_NO_UPDATE_CHECK=", 25) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("VELMARIS_NO_UPDATE_CHECK=1");
  // The argument and environment arrays are built before fork, so the child only calls open, dup2,
  // chdir, execve and _exit.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these ends out of the executed shell; dup2 gives its copies on 1 and 2 no such
  // flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return shown + ": " + std::strerror(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return shown + ": " + std::strerror(errno);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after fork in a process with threads.
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0 ||
        ::chdir(scratch.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  // Saved immediately, because the close calls below may change errno before the pid < 0 message
  // uses it.
  const int fork_errno = errno;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string out, err;
  bool timed_out = false;
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_fds = 2;
    // Reads both pipes until each reaches end of file or the deadline passes. Each output stops
    // growing once it reaches 1 MiB, so it can exceed that by at most one 4096-byte read.
    while (open_fds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      const int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          if (sinks[i]->size() < (1u << 20)) sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    // On time-out the shell is killed; the waitpid below still reaps it.
    if (timed_out) ::kill(pid, SIGKILL);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);

  // A failed fork is reported only after the pipes and the scratch folder are cleaned up.
  if (pid < 0) return shown + ": " + std::strerror(fork_errno);
  // Whole seconds, truncated: the 120000 ms from process_context shows as 120 s.
  if (timed_out) return shown + ": it did not finish within " + std::to_string(timeout.count() / 1000) + " s";
  if (WIFSIGNALED(status)) return shown + ": it was stopped by signal " + std::to_string(WTERMSIG(status));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string first = out.substr(0, out.find('\n'));
  // Success requires exit status 0 and a first stdout line exactly equal to "velmaris <version>".
  if (code == 0 && first == "velmaris " + version) return std::nullopt;
  std::string why = shown + ": it exited with status " + std::to_string(code);
  // The detail is taken from stderr, or from stdout when stderr is empty, and is shown only for a
  // non-zero status; a zero status shows the first stdout line instead.
  const std::string detail = last_line(err.empty() ? out : err);
  if (code == 0) {
    why += " and printed " + ::text::quoted(first) + " instead of the version line \"velmaris " + version + "\"";
  } else if (!detail.empty()) {
    why += ": " + detail;
  }
  return why;
}

}  // namespace velmaris::host
