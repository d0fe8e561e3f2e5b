/*
 * Renders a skill record from the graph as a markdown file. skill_to_markdown writes YAML front
 * matter from fields that may come under an underscore or a hyphen name, then a body.
 * _skill_to_markdown writes a fixed front matter of id, name, title, description, tags, subjects
 * and triggers. Both return a set skill_md verbatim. Presence tests go through is_set, which
 * treats false, zero, empty text and empty containers like missing values.
 */
#include "src/core/render.h"

#include <vector>

namespace velmaris::core {
namespace {

// Returns null for a value that is not an object as well as for a missing key, so callers need no
// type check.
const json::Value* find(const json::Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The first form when it is set, else the second (which may be absent or not set).
const json::Value* first_set(const json::Value& map, std::string_view a, std::string_view b) {
  // is_set decides, so an empty argument_hint still falls back to argument-hint.
  const json::Value* first = find(map, a);
  return is_set(first) ? first : find(map, b);
}

// A value put into the text: texts bare, null as None, others in their plain form.
std::string text_of(const json::Value& value) { return json::py_str(value); }

std::string quoted_escaped(const json::Value& value) {
  return "\"" + escape_yaml(text_of(value)) + "\"";
}

// JSON text in `hooks` nested deeper than a value the graph can hold counts as not JSON: the
// values put into the text are written out recursively, one level at a time.
constexpr int kMaxHooksNesting = 64;

// hooks may be JSON text or an already parsed object. Text deeper than the limit, text that does
// not parse, a non-object or an empty object adds no lines at all.
void append_hooks(std::vector<std::string>& lines, const json::Value* hooks_value) {
  if (!is_set(hooks_value)) return;
  json::Value hooks;
  if (hooks_value->is_string()) {
    const std::string& text = hooks_value->get_ref<const std::string&>();
    if (json::nests_deeper_than(text, kMaxHooksNesting)) return;
    hooks = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (hooks.is_discarded()) return;
  } else {
    hooks = *hooks_value;
  }
  if (!hooks.is_object() || hooks.empty()) return;

  lines.emplace_back("hooks:");
  for (const auto& [event, groups] : hooks.items()) {
    lines.push_back("  " + event + ":");
    // The event line is written before its groups are checked, so an event whose groups are not a
    // list appears with nothing below it.
    if (!groups.is_array()) continue;
    for (const json::Value& group : groups) {
      if (!group.is_object()) continue;
      const json::Value* matcher = find(group, "matcher");
      lines.push_back("    - matcher: \"" + (matcher ? text_of(*matcher) : std::string()) + "\"");
      lines.emplace_back("      hooks:");
      std::vector<const json::Value*> inner;
      // A group with a hooks key lists its hooks there, while a group without one is read as a
      // single hook itself. A hooks value that is not a list leaves the hooks: line empty.
      if (const json::Value* list = find(group, "hooks")) {
        if (list->is_array()) {
          for (const json::Value& h : *list) inner.push_back(&h);
        }
      } else {
        inner.push_back(&group);
      }
      for (const json::Value* hook : inner) {
        if (!hook->is_object()) continue;
        const json::Value* type = find(*hook, "type");
        // A hook without a type is written as a command hook.
        lines.push_back("        - type: " + (type ? text_of(*type) : std::string("command")));
        if (const json::Value* command = find(*hook, "command"); is_set(command)) {
          lines.push_back("          command: " + quoted_escaped(*command));
        }
        if (const json::Value* timeout = find(*hook, "timeout"); is_set(timeout)) {
          lines.push_back("          timeout: " + text_of(*timeout));
        }
      }
    }
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string or_none(const json::Value& map, std::string_view key) {
  const json::Value* v = find(map, key);
  return v ? text_of(*v) : std::string("None");
}

}  // namespace

// Follows Python truthiness: null and discarded values, false, 0, 0.0, "" and empty arrays,
// objects and binaries are not set.
bool is_set(const json::Value* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return false;
    case json::Value::value_t::boolean:
      return value->get<bool>();
    case json::Value::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case json::Value::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case json::Value::value_t::number_float:
      return value->get<double>() != 0.0;
    case json::Value::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case json::Value::value_t::array:
    case json::Value::value_t::object:
    case json::Value::value_t::binary:
      return !value->empty();
  }
  return false;
}

std::string escape_yaml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only double quotes are escaped, each preceded by a backslash: say "hi" becomes say \"hi\".
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Returns empty text for anything but a boolean or the exact texts true and false, and callers
// then skip the line.
std::string yaml_bool(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "true" || s == "false") return s;
  }
  return {};
}

std::string skill_to_markdown(const json::Value& skill) {
  if (const json::Value* md = find(skill, "skill_md"); is_set(md)) return text_of(*md);

  std::vector<std::string> lines{"---"};
  auto quoted_line = [&](std::string_view key, const json::Value* value) {
    if (is_set(value)) lines.push_back(std::string(key) + ": " + quoted_escaped(*value));
  };
  quoted_line("name", find(skill, "name"));
  quoted_line("description", find(skill, "description"));
  quoted_line("argument-hint", first_set(skill, "argument_hint", "argument-hint"));

  // The flag must be truthy to be written, so a false value never appears.
  if (const json::Value* flag = first_set(skill, "disable_model_invocation", "disable-model-invocation");
      is_set(flag)) {
    if (std::string text = yaml_bool(*flag); !text.empty()) {
      lines.push_back("disable-model-invocation: " + text);
    }
  }
  // Unlike the other fields, user_invocable is tested against null rather than with is_set, so
  // false is kept and written as user-invocable: false. The hyphen form is read only when the
  // underscore form is absent or null.
  const json::Value* user = find(skill, "user_invocable");
  if (user == nullptr || user->is_null()) user = find(skill, "user-invocable");
  if (user != nullptr && !user->is_null()) {
    if (std::string text = yaml_bool(*user); !text.empty()) lines.push_back("user-invocable: " + text);
  }

  if (const json::Value* tools = first_set(skill, "allowed_tools", "allowed-tools"); is_set(tools)) {
    std::string text;
    // A list becomes a bracketed, single-quoted sequence such as ['Read', 'Bash']; any other value
    // is written as its plain text.
    if (tools->is_array()) {
      text = "[";
      bool first = true;
      for (const json::Value& tool : *tools) {
        if (!first) text += ", ";
        first = false;
        text += "'" + text_of(tool) + "'";
      }
      text += "]";
    } else {
      text = text_of(*tools);
    }
    lines.push_back("allowed-tools: " + text);
  }
  quoted_line("model", find(skill, "model"));
  quoted_line("context", find(skill, "context"));
  quoted_line("agent", find(skill, "agent"));
  append_hooks(lines, find(skill, "hooks"));

  lines.emplace_back("---");
  // The empty line after the closing --- leaves one blank line between front matter and body once
  // the lines are joined.
  lines.emplace_back("");

  if (const json::Value* content = find(skill, "content"); is_set(content)) {
    lines.push_back(text_of(*content));
  } else {
    // Without content, the body is a heading from title, else name, else Untitled, followed by a
    // blank line and the description.
    std::string title = "Untitled";
    if (const json::Value* t = find(skill, "title"); is_set(t)) {
      title = text_of(*t);
    } else if (const json::Value* n = find(skill, "name"); is_set(n)) {
      title = text_of(*n);
    }
    const json::Value* description = find(skill, "description");
    lines.push_back("# " + title + "\n\n" + (description ? text_of(*description) : std::string()));
  }
  return join_lines(lines);
}

std::string _skill_to_markdown(const json::Value& skill) {
  if (const json::Value* md = find(skill, "skill_md"); is_set(md)) return text_of(*md);

  std::vector<std::string> triggers;
  if (const json::Value* t = find(skill, "triggers"); is_set(t)) {
    if (t->is_array()) {
      for (const json::Value& item : *t) triggers.push_back(text_of(item));
    } else {
      triggers.push_back(text_of(*t));
    }
  }
  auto array_text = [&](std::string_view key) {
    const json::Value* v = find(skill, key);
    // tags and subjects are written as dumped JSON; an absent key gives [].
    return v ? json::dumps(*v) : std::string("[]");
  };

  std::vector<std::string> lines{
      "---",
      "id: \"" + or_none(skill, "id") + "\"",
      "name: \"" + or_none(skill, "name") + "\"",
      "title: \"" + or_none(skill, "title") + "\"",
      "description: \"" + or_none(skill, "description") + "\"",
      "tags: " + array_text("tags"),
      "subjects: " + array_text("subjects"),
      "triggers:",
  };
  // With no triggers, an empty line follows triggers: before the closing ---.
  if (triggers.empty()) {
    lines.emplace_back("");
  } else {
    for (const std::string& t : triggers) lines.push_back("  - \"" + t + "\"");
  }
  lines.emplace_back("---");
  lines.emplace_back("");
  lines.push_back(or_none(skill, "content"));
  // Unlike skill_to_markdown, this form ends with a newline, and absent fields, content included,
  // read as None.
  return join_lines(lines) + "\n";
}

}  // namespace velmaris::core
