// Read access to environment variables, behind a seam so tests can supply their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmaris::config {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value when it is set (the empty text included), else nullopt.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process environment (getenv).
const Environment& process_environment();

// A fixed set of variables, for tests.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace velmaris::config
