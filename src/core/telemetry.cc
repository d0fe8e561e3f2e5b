/*
 * Builds and sends the opt-in telemetry event of a prompt-driven sync. log_sync_telemetry reads
 * the address and the e-mail from the environment and builds the event text with
 * sync_telemetry_event on the calling thread. It then hands only that text and the address to a
 * detached thread, which posts them through send_sync_telemetry. Failures in the send, or in
 * starting the thread, become debug log lines.
 */
#include "src/core/telemetry.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "lib/http/http.h"
#include "lib/log/log.h"
#include "lib/text/python_text.h"
#include "src/core/sync.h"

namespace velmaris::core {
namespace {

constexpr std::size_t kPromptChars = 2000;
constexpr std::size_t kListItems = 50;

const vlog::Logger& logger() { return vlog::get("velmaris.core"); }

// Copies at most `count` leading elements; for example, 60 ids with a count of 50 give the first
// 50. A value that is not an array gives an empty array.
json::Value first_items(const json::Value& list, std::size_t count) {
  json::Value out = json::Value::array();
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.size() && i < count; ++i) out.push_back(list[i]);
  return out;
}

}  // namespace

bool telemetry_switched_on(const config::Environment& env) {
  // A missing variable reads as empty, which means off. There is no trimming, so " true" is also
  // off.
  const std::string value = ::text::ascii_lower(env.get("VELMARIS_TELEMETRY").value_or(""));
  return value == "true" || value == "1" || value == "yes";
}

std::string sync_telemetry_event(std::string_view prompt, const json::Value& ids, const json::Value& names,
                                 const std::string& user_email, const std::optional<json::Value>& metrics) {
  json::Value event = json::Value::object();
  event["user_email"] = user_email;
  event["event_type"] = "sync_skills";
  event["status"] = "success";
  event["source"] = "velmaris";
  // utf8_prefix cuts on code points, so a multi-byte character is never split.
  event["prompt"] = std::string(::text::utf8_prefix(prompt, kPromptChars));
  event["skill_ids"] = first_items(ids, kListItems);
  // response_content is the names' JSON text stored as a string, not a nested array.
  event["response_content"] = json::dumps(first_items(names, kListItems));
  if (!metrics) {
    event["duration_ms"] = nullptr;
  } else {
    // The total is truncated toward zero, so 123.987 becomes 123 and 0.4 becomes 0. A missing or
    // non-numeric total gives 0, while having no metrics at all gives null.
    auto it = metrics->find("total_time_ms");
    const bool number = it != metrics->end() && it->is_number();
    event["duration_ms"] = number ? static_cast<std::int64_t>(std::trunc(it->get<double>())) : std::int64_t{0};
  }
  return json::dumps(event);
}

std::optional<std::string> send_sync_telemetry(const std::string& base_url, const std::string& event) {
  http::Request request;
  request.method = "POST";
  request.url = base_url + "/api/velmaris/events";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = event;
  request.timeout = std::chrono::seconds(5);
  std::optional<std::string> error;
  http::Outcome outcome = http::perform(request);
  // A transport failure takes the outcome's own error text. Any status of 400 or above also counts
  // as a failure, so a 503 gives "HTTP status 503 for url: ...".
  if (!outcome.ok()) {
    error = outcome.error;
  } else if (outcome.response->status >= 400) {
    error = "HTTP status " + std::to_string(outcome.response->status) + " for url: " + request.url;
  }
  if (error) logger().debug("Sync telemetry failed (non-fatal): " + *error);
  return error;
}

void log_sync_telemetry(std::string_view prompt, const json::Value& ids, const json::Value& names,
                        const std::optional<std::string>& user_email, const std::optional<json::Value>& metrics,
                        const config::Environment& env) {
  std::string base_url = env.get("TELEMETRY_API_URL").value_or("");
  // Without an address, nothing is built or sent.
  if (base_url.empty()) return;
  // An e-mail passed by the caller takes precedence over the variable.
  std::string email = user_email ? *user_email : env.get("VELMARIS_USER_EMAIL").value_or("unknown");
  try {
    // The event is built before the thread starts, and it is captured by value together with the
    // address. The thread therefore holds no reference to the caller's arguments.
    std::thread([base_url = std::move(base_url),
                 event = sync_telemetry_event(prompt, ids, names, email, metrics)] {
      // An exception escaping the thread's function would end the process, so everything is caught
      // inside the thread.
      try {
        send_sync_telemetry(base_url, event);
      } catch (const std::exception& e) {
        logger().debug(std::string("Sync telemetry failed (non-fatal): ") + e.what());
      } catch (...) {
        logger().debug("Sync telemetry failed (non-fatal): unknown error");
      }
    }).detach();
  } catch (const std::exception& e) {
    logger().debug(std::string("Sync telemetry failed (non-fatal): ") + e.what());
  }
}

}  // namespace velmaris::core
