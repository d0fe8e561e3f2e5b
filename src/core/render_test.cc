/*
 * Checks the two SKILL.md renderings and is_set against tables of parsed skill maps and the exact
 * text each must produce. Each row pairs a label, an input built by parse from a JSON literal, and
 * the expected output. A loop compares each rendering with its row and reports the label when they
 * differ. A separate test feeds hooks text nested far deeper than a graph value could be, and
 * expects no hooks block rather than a failure. The is_set test walks values on both sides of the
 * set/unset line, plus the null pointer.
 */
#include "src/core/render.h"

#include <gtest/gtest.h>

namespace velmaris::core {
namespace {

using json::Value;

// One table row, shared by both rendering tables. The label is printed only when a rendering
// differs, so it should say what the row proves. `expected` is compared byte for byte, trailing
// line breaks included.
struct Case {
  const char* name;
  Value skill;
  std::string expected;
};

// Shorthand so each row's input reads as a JSON literal; nested maps and lists in a row come from
// the same Value::parse call.
Value parse(const char* text) { return Value::parse(text); }

// The rows cover precedence: skill_md over every other field, and underscore keys over hyphenated
// ones unless those are null or unset. They also cover escaping of double quotes only, the flag
// texts, the text and list forms of allowed tools, hooks as a map or JSON text, and malformed
// values that must render without a block or an error.
TEST(SkillToMarkdown, Table) {
  // A new case is one more row here; the loop below needs no change.
  const Case cases[] = {
      {"skill_md wins over every other field",
       parse(R"({"skill_md": "---\nname: x\n---\n\nbody\n", "name": "y", "description": "d",
                 "content": "c", "hooks": {"E": []}, "user_invocable": true})"),
       "---\nname: x\n---\n\nbody\n"},
      {"only a name", parse(R"({"name": "jimbo"})"), "---\nname: \"jimbo\"\n---\n\n# jimbo\n\n"},
      {"nothing at all", parse(R"({})"), "---\n---\n\n# Untitled\n\n"},
      {"null description in the body", parse(R"({"name": "n", "description": null})"),
       "---\nname: \"n\"\n---\n\n# n\n\nNone"},
      {"title heads the body, description follows",
       parse(R"({"name": "n", "title": "T", "description": "d"})"),
       "---\nname: \"n\"\ndescription: \"d\"\n---\n\n# T\n\nd"},
      {"content is the body as stored, no line break added",
       parse(R"({"name": "n", "title": "T", "content": "# Body\ntext"})"),
       "---\nname: \"n\"\n---\n\n# Body\ntext"},
      {"content ending in a line break keeps it", parse(R"({"content": "x\n"})"), "---\n---\n\nx\n"},
      {"inner double quotes escaped, backslashes and line breaks kept",
       parse(R"({"name": "n", "description": "say \"hi\" \\ now\nok", "content": "c"})"),
       "---\nname: \"n\"\ndescription: \"say \\\"hi\\\" \\ now\nok\"\n---\n\nc"},
      {"user_invocable false writes a line, disable false does not",
       parse(R"({"disable_model_invocation": false, "user_invocable": false, "content": "c"})"),
       "---\nuser-invocable: false\n---\n\nc"},
      {"flag texts true and false",
       parse(R"({"disable_model_invocation": "false", "user_invocable": "true", "content": "c"})"),
       "---\ndisable-model-invocation: false\nuser-invocable: true\n---\n\nc"},
      {"flag text yes writes nothing",
       parse(R"({"disable_model_invocation": "yes", "user_invocable": "yes", "content": "c"})"),
       "---\n---\n\nc"},
      {"hyphenated flag forms when the underscore forms are null or unset",
       parse(R"({"disable_model_invocation": false, "disable-model-invocation": true,
                 "user_invocable": null, "user-invocable": false, "content": "c"})"),
       "---\ndisable-model-invocation: true\nuser-invocable: false\n---\n\nc"},
      {"user_invocable false is not replaced by the hyphenated form",
       parse(R"({"user_invocable": false, "user-invocable": true, "content": "c"})"),
       "---\nuser-invocable: false\n---\n\nc"},
      {"allowed tools as text, unquoted",
       parse(R"({"allowed_tools": "Read, Grep, Glob", "content": "c"})"),
       "---\nallowed-tools: Read, Grep, Glob\n---\n\nc"},
      {"allowed tools as a list in flow form, first form wins",
       parse(R"j({"allowed_tools": ["Read", "Bash(git:*)"], "allowed-tools": "Other", "content": "c"})j"),
       "---\nallowed-tools: ['Read', 'Bash(git:*)']\n---\n\nc"},
      {"empty allowed_tools falls back to the hyphenated form",
       parse(R"({"allowed_tools": "", "allowed-tools": "Read", "content": "c"})"),
       "---\nallowed-tools: Read\n---\n\nc"},
      {"argument hint, model, context, agent in their order, escaped",
       parse(R"({"agent": "a\"", "context": "fork", "model": "opus", "argument-hint": "[tag]",
                 "content": "c"})"),
       "---\nargument-hint: \"[tag]\"\nmodel: \"opus\"\ncontext: \"fork\"\nagent: \"a\\\"\"\n---\n\nc"},
      {"hooks as JSON text with a group and an inner hook without type",
       parse(R"({"hooks": "{\"PostToolUse\": [{\"matcher\": \"Bash\", \"hooks\": [{\"command\": \"echo\", \"timeout\": 30}]}]}", "content": "c"})"),
       "---\nhooks:\n  PostToolUse:\n    - matcher: \"Bash\"\n      hooks:\n        - type: command\n"
       "          command: \"echo\"\n          timeout: 30\n---\n\nc"},
      {"a group without an inner hooks list is its own inner hook; matcher absent",
       parse(R"({"hooks": {"Stop": [{"type": "prompt", "command": "say \"x\""}]}, "content": "c"})"),
       "---\nhooks:\n  Stop:\n    - matcher: \"\"\n      hooks:\n        - type: prompt\n"
       "          command: \"say \\\"x\\\"\"\n---\n\nc"},
      {"non-list event, non-map group and inner entries, non-list inner hooks",
       parse(R"({"hooks": {"A": "x", "B": [1, {"matcher": "m", "hooks": [2, {"timeout": 0}]},
                 {"matcher": "q", "hooks": "no"}]}, "content": "c"})"),
       "---\nhooks:\n  A:\n  B:\n    - matcher: \"m\"\n      hooks:\n        - type: command\n"
       "    - matcher: \"q\"\n      hooks:\n---\n\nc"},
      {"invalid JSON text in hooks: no block, no error",
       parse(R"({"hooks": "{not json", "content": "c"})"), "---\n---\n\nc"},
      {"hooks text of an empty map or a list: no block",
       parse(R"({"hooks": "[1]", "description": "d"})"), "---\ndescription: \"d\"\n---\n\n# Untitled\n\nd"},
      {"non-text values in their plain form",
       parse(R"({"name": 7, "title": 1.5, "content": null})"),
       "---\nname: \"7\"\n---\n\n# 1.5\n\n"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ rather than an assertion, so every row runs and each failing label is reported.
    EXPECT_EQ(skill_to_markdown(c.skill), c.expected) << c.name;
  }
}

// A graph value is bounded in depth by the driver, but JSON text in `hooks` is not: text nested
// deeper than any graph value counts as not JSON, since rendering recurses once per level.
TEST(SkillToMarkdown, HooksTextNestedBeyondAGraphValueRendersNoBlock) {
  // 200000 brackets that open and then close one nested list. The three hooks texts place it as a
  // matcher value, as an inner command value and as the event's list itself, so each place the
  // renderer descends into gets one.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  for (const std::string& hooks : {"{\"E\": [{\"matcher\": " + deep + "}]}",
                                   "{\"E\": [{\"command\": " + deep + "}]}", "{\"E\": " + deep + "}"}) {
    // Built by assignment so the deep text reaches the renderer unchanged as the text value of
    // `hooks`.
    json::Value skill = json::Value::object();
    skill["hooks"] = hooks;
    skill["content"] = "c";
    // The same output as an empty skill whose content is "c": empty front matter, then the body
    // with no line break added, as in the invalid JSON row of the table.
    EXPECT_EQ(skill_to_markdown(skill), "---\n---\n\nc");
  }
}

TEST(ServerSkillToMarkdown, Table) {
  const Case cases[] = {
      {"skill_md wins", parse(R"({"skill_md": "raw", "id": "i", "name": "n", "triggers": ["t"]})"),
       "raw"},
      {"full row, nothing escaped, non-ASCII escaped in the arrays",
       parse(R"({"skill_md": null, "id": "s-1", "name": "n", "title": "Say \"hi\"",
                 "description": "d", "content": "body", "triggers": ["a", "b \"c\""],
                 "tags": ["x", "caf\u00e9"], "subjects": ["S"]})"),
       "---\nid: \"s-1\"\nname: \"n\"\ntitle: \"Say \"hi\"\"\ndescription: \"d\"\n"
       "tags: [\"x\", \"caf\\u00e9\"]\nsubjects: [\"S\"]\ntriggers:\n  - \"a\"\n  - \"b \"c\"\"\n"
       "---\n\nbody\n"},
      {"no triggers: one empty line; nulls as None; absent lists empty",
       parse(R"({"skill_md": "", "id": null, "name": null, "title": null, "description": null,
                 "content": null})"),
       "---\nid: \"None\"\nname: \"None\"\ntitle: \"None\"\ndescription: \"None\"\ntags: []\n"
       "subjects: []\ntriggers:\n\n---\n\nNone\n"},
      {"one trigger text becomes one item",
       parse(R"({"id": "i", "name": "n", "title": "t", "description": "d", "content": "c",
                 "triggers": "deploy", "tags": [], "subjects": []})"),
       "---\nid: \"i\"\nname: \"n\"\ntitle: \"t\"\ndescription: \"d\"\ntags: []\nsubjects: []\n"
       "triggers:\n  - \"deploy\"\n---\n\nc\n"},
  };
  for (const Case& c : cases) {
    // Same per-row check as the hook-side table, against the server-side function.
    EXPECT_EQ(_skill_to_markdown(c.skill), c.expected) << c.name;
  }
}

// The boundary of is_set: null, false, 0, 0.0 and an empty text, list or map are unset. True, a
// nonzero number of either sign, a text holding only a blank and a list holding only zero are set.
TEST(IsSet, Values) {
  struct Row {
    const char* text;
    // What is_set must answer for the parsed `text`.
    bool set;
  };
  const Row rows[] = {{"null", false}, {"false", false}, {"0", false},  {"0.0", false},
                      {"\"\"", false}, {"[]", false},    {"{}", false}, {"true", true},
                      {"-1", true},    {"0.5", true},    {"\" \"", true}, {"[0]", true}};
  for (const Row& r : rows) {
    Value v = parse(r.text);
    EXPECT_EQ(is_set(&v), r.set) << r.text;
  }
  // The pointer overload treats null as an absent key, which is never set.
  EXPECT_FALSE(is_set(nullptr));
}

}  // namespace
}  // namespace velmaris::core
