// One client's protocol state, shared by the transport that owns it and the requests that
// are running for it. Internal to lib/mcp; used on the io_context's thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_signal.hpp>

#include "lib/mcp/server.h"

namespace mcp {

// The protocol versions this server speaks, oldest first; the last is the one offered to a
// client asking for a version not in the list.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// The version assumed for a client that has not negotiated one.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-03-26";

bool is_supported_version(std::string_view version);
// The version answered to a client that asks for `requested`.
std::string negotiate_version(std::string_view requested);

class Session {
 public:
  // The negotiated version, once initialize has been answered.
  const std::optional<std::string>& version() const { return version_; }
  // The negotiated version, else kDefaultProtocolVersion.
  std::string effective_version() const;
  // The level set by logging/setLevel ("info" until then).
  const std::string& log_level() const { return log_level_; }

  // Requests running now, by id text; a transport treats a session with requests running as busy.
  std::size_t running() const { return running_.size(); }

  // Cancels the running request with this id as its tool's Cancellation says; false when none
  // runs under it.
  bool cancel_request(const Json& id) { return cancel(id.dump()); }

  // Cancels every running request, cooperative ones included; their answers are then dropped.
  void cancel_all();

 private:
  friend class Server;
  friend struct Call::State;
  struct Running {
    boost::asio::cancellation_signal signal;
    Cancellation mode = Cancellation::abort;
    bool cancelled = false;
  };
  // Cancels the running request whose id text is `key`; false when none runs under it.
  bool cancel(const std::string& key);

  std::optional<std::string> version_;
  std::string log_level_ = "info";
  std::map<std::string, std::shared_ptr<Running>> running_;
};

}  // namespace mcp
