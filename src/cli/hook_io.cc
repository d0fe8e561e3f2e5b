/*
 * Shared plumbing for the hook commands: it sets logging levels, reads standard input up to a
 * fixed bound and parses it as JSON, escapes bytes for log and console output, picks the first
 * non-empty text among an object's keys and resolves the skills folder. read_hook_json wraps
 * read_hook_payload and sends any failure through printable to the log, and hook_skills_folder
 * uses given and the config checks.
 */
#include "src/cli/hook_io.h"

#include <stdexcept>

#include "lib/log/log.h"
#include "src/config/installation.h"
#include "src/config/skills_location.h"

namespace velmaris::cli {

void set_up_hook_logging(bool debug) {
  if (debug) {
    vlog::set_root_level(vlog::Level::debug);
    vlog::set_sink(vlog::stderr_sink);
    return;
  }
  vlog::set_root_level(vlog::Level::critical);
  vlog::get("neo4j").set_level(vlog::Level::critical);
  vlog::get("neo4j.notifications").set_level(vlog::Level::critical);
}

namespace {
// 64 << 20 is 67,108,864 bytes, the 64 MiB that the error message shows.
constexpr std::size_t kMaxPayloadBytes = 64u << 20;
}  // namespace

std::string read_hook_payload(std::istream& in) {
  std::string text;
  char buffer[65536];
  // A short last read fails the stream but leaves gcount above zero, so the tail is still
  // appended; 70,000 bytes give reads of 65,536, then 4,464, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    // The check comes before the append, so the text never grows past the bound.
    if (text.size() + static_cast<std::size_t>(in.gcount()) > kMaxPayloadBytes) {
      throw std::length_error("the payload is larger than " + std::to_string(kMaxPayloadBytes >> 20) + " MiB");
    }
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

std::optional<json::Value> read_hook_json(std::istream& in, const vlog::Logger& log) {
  try {
    return json::Value::parse(read_hook_payload(in));
  } catch (const std::exception& e) {
    // The size error and parse errors both land here; the message is escaped so that stray bytes
    // do not reach the log raw.
    log.error("Failed to read stdin: " + printable(e.what()));
    return std::nullopt;
  }
}

namespace {

void append_hex_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

}  // namespace

std::string printable(std::string_view message) {
  std::string out;
  for (char c : message) {
    const auto b = static_cast<unsigned char>(c);
    // Only 0x20 to 0x7e pass; each byte of a UTF-8 sequence is escaped on its own, so é becomes
    // \xc3\xa9.
    if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      append_hex_escape(out, b);
    }
  }
  return out;
}

std::string console_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      append_hex_escape(out, b);
    } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      append_hex_escape(out, static_cast<unsigned char>(text[++i]));  // U+0080..U+009F
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string first_text(const json::Value& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return {};
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return {};
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

std::optional<std::filesystem::path> hook_skills_folder(const HookOptions& o, const config::Environment& env,
                                                        std::string_view doing) {
  const std::filesystem::path named = given(o.skills_folder)
                                          ? config::hook_path(*o.skills_folder, env)
                                          : config::hook_project_dir(env) / ".claude" / "skills";
  config::SkillsFolderPlace place = config::check_skills_folder(named, env);
  if (!place.allowed()) {
    vlog::get("velmaris").debug("Not " + std::string(doing) + ": " + place.refusal);
    return std::nullopt;
  }
  return std::move(place.folder);
}

}  // namespace velmaris::cli
