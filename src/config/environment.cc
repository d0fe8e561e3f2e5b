/*
 * Two sources of environment variables behind Environment: the real process environment through
 * getenv, and a fixed map for tests whose std::less<> comparator lets a string_view name be looked
 * up without building a string.
 */
#include "src/config/environment.h"

#include <cstdlib>

namespace velmaris::config {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const std::string key(name);  // getenv needs a terminated name
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& process_environment() {
  // One instance, created on first call and kept for the process's lifetime, so every caller gets
  // the same reference.
  static const ProcessEnvironment instance;
  return instance;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmaris::config
