/*
 * Compiles YARA rule source, saves compiled rules to bytes and loads them back, on top of libyara.
 * Both compile_yara and load_yara first start libyara through start_yara, which runs yr_initialize
 * one time per process and caches its result. Compile errors reach a CompileErrors string through
 * a callback. Save and load move bytes through YR_STREAM callbacks over an in-memory string.
 */
#include "lib/skillscan/yara_rules.h"

#include <yara.h>

#include <cstring>
#include <mutex>

namespace skillscan::detail {
namespace {

// call_once keeps concurrent first callers from running yr_initialize twice; since init_rc is
// kept, a failed start fails every later call with the same code, with no retry.
Result<std::monostate> start_yara() {
  static std::once_flag init;
  static int init_rc = ERROR_SUCCESS;
  std::call_once(init, [] { init_rc = yr_initialize(); });
  if (init_rc != ERROR_SUCCESS) return Error{"YARA could not start (error " + std::to_string(init_rc) + ")"};
  return std::monostate{};
}

struct CompileErrors {
  std::string text;
};

void on_yara_error(int level, const char* /*file*/, int line, const YR_RULE* /*rule*/,
                   const char* message, void* user) {
  if (level != YARA_ERROR_LEVEL_ERROR) return;
  auto* errors = static_cast<CompileErrors*>(user);
  errors->text += "line " + std::to_string(line) + ": " + message + "; ";
}

// A read-only stream over bytes in memory.
struct Reader {
  std::string_view bytes;
  std::size_t offset = 0;
};

// All-or-nothing: copies only when size*count bytes remain, else returns 0 and leaves offset as
// is. Dividing instead of multiplying avoids overflow; with 10 bytes, offset 8, size 4, count 1,
// 2/4 is 0, below 1, so nothing is read.
std::size_t read_bytes(void* out, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Reader*>(user);
  if (size == 0 || count > (r->bytes.size() - r->offset) / size) return 0;
  std::memcpy(out, r->bytes.data() + r->offset, size * count);
  r->offset += size * count;
  return count;
}

// Appends each chunk to the std::string in user and always reports every item written.
std::size_t write_bytes(const void* in, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(in), size * count);
  return count;
}

}  // namespace

Result<YR_RULES*> compile_yara(std::string_view source) {
  auto started = start_yara();
  if (!started.ok()) return started.error();
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return Error{"YARA compiler: out of memory"};
  CompileErrors errors;
  yr_compiler_set_callback(compiler, on_yara_error, &errors);
  // The copy gives libyara a NUL-terminated string, which a string_view need not be.
  const std::string text(source);
  const int failures = yr_compiler_add_string(compiler, text.c_str(), nullptr);
  YR_RULES* rules = nullptr;
  // Rules are fetched only when every line compiled; a failed fetch leaves rules null and sets the
  // message.
  if (failures == 0 && yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) errors.text = "out of memory";
  yr_compiler_destroy(compiler);
  // A null rules catches the fetch failure that failures alone would miss.
  if (failures != 0 || rules == nullptr) return Error{"YARA rules: " + errors.text};
  return rules;
}

// Does not start libyara; the rules it is given come from compile_yara or load_yara, which already
// did.
Result<std::string> save_yara(YR_RULES* rules) {
  std::string out;
  YR_STREAM stream{};
  stream.user_data = &out;
  stream.write = write_bytes;
  const int rc = yr_rules_save_stream(rules, &stream);
  if (rc != ERROR_SUCCESS) return Error{"YARA rules could not be saved (error " + std::to_string(rc) + ")"};
  return out;
}

Result<YR_RULES*> load_yara(std::string_view compiled) {
  auto started = start_yara();
  if (!started.ok()) return started.error();
  // Reading starts at offset 0; compiled must stay alive until the load returns.
  Reader reader{compiled};
  YR_STREAM stream{};
  stream.user_data = &reader;
  stream.read = read_bytes;
  YR_RULES* rules = nullptr;
  const int rc = yr_rules_load_stream(&stream, &rules);
  if (rc != ERROR_SUCCESS || rules == nullptr)
    return Error{"compiled YARA rules could not be loaded (error " + std::to_string(rc) + ")"};
  return rules;
}

}  // namespace skillscan::detail
