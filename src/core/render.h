// The two renderings of a skill map as the text of a SKILL.md file. Neither touches the disk.
#pragma once

#include <string>
#include <string_view>

#include "lib/json/json.h"

namespace velmaris::core {

// Whether a value counts as set: present, not null, not false, not zero, not an empty text,
// list or map. A null pointer (an absent key) is not set.
bool is_set(const json::Value* value);
inline bool is_set(const json::Value& map, std::string_view key) {
  auto it = map.is_object() ? map.find(key) : map.end();
  return it != map.end() && is_set(&*it);
}

// Each double quote gets a backslash put before it; nothing else changes.
std::string escape_yaml(std::string_view text);

// "true" for boolean true or the text "true", "false" for boolean false or the text "false",
// empty for anything else.
std::string yaml_bool(const json::Value& value);

// The hook-side rendering: a set `skill_md` unchanged; otherwise front matter with the Claude
// Code keys that are set (values in double quotes with inner quotes escaped, flags, allowed
// tools, the skill-scoped hooks block), "---", an empty line and the body (`content`, else a
// heading from title or name and the description). No line break is added after the body.
// `skill` should be an object; any other value renders as a skill with no keys.
std::string skill_to_markdown(const json::Value& skill);

// The server-side rendering of the sync_skills tool: a set `skill_md` unchanged; otherwise
// always the keys id, name, title, description (unescaped, null as None), tags and subjects
// as JSON arrays, the triggers list, then the content and one line break.
std::string _skill_to_markdown(const json::Value& skill);

}  // namespace velmaris::core
