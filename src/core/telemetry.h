// The opt-in telemetry event of a prompt-driven sync, sent from a background thread that
// nobody waits for: the process exits whenever it is done, and an event not yet sent then is
// lost. libcurl is loaded only when an event is actually sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "src/config/environment.h"

namespace velmaris::core {

// VELMARIS_TELEMETRY, lower-cased, is "true", "1" or "yes".
bool telemetry_switched_on(const config::Environment& env);

// The event's JSON text, keys in this order: user_email, event_type "sync_skills", status
// "success", source "velmaris", prompt (first 2000 characters), skill_ids (first 50),
// response_content (the JSON text of the first 50 names), duration_ms (the metrics'
// total_time_ms cut to an integer, 0 when missing, null without metrics). `ids` and
// `names` are JSON arrays.
std::string sync_telemetry_event(std::string_view prompt, const json::Value& ids, const json::Value& names,
                                 const std::string& user_email, const std::optional<json::Value>& metrics);

// POSTs the event to "{base_url}/api/velmaris/events" (Content-Type application/json,
// 5-second time-out) and waits. Returns the error text of a failure (an error status
// included), after logging it at debug as "Sync telemetry failed (non-fatal): {error}".
std::optional<std::string> send_sync_telemetry(const std::string& base_url, const std::string& event);

// Returns at once. When TELEMETRY_API_URL is set and not empty, builds the event (the
// e-mail given, else VELMARIS_USER_EMAIL, else "unknown") and sends it on a detached thread
// that holds its own copies of everything.
void log_sync_telemetry(std::string_view prompt, const json::Value& ids, const json::Value& names,
                        const std::optional<std::string>& user_email = std::nullopt,
                        const std::optional<json::Value>& metrics = std::nullopt,
                        const config::Environment& env = config::process_environment());

}  // namespace velmaris::core
