// A blocking HTTP client: one request, its status and body, or an error text.
//
// libcurl is loaded into the process (dlopen) and initialised on the first request only, so
// a process that never sends a request neither loads nor initialises it. Safe to call from
// any thread once loaded; each call uses its own handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmaris::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;  // a name or value holding CR, LF or NUL fails the request
  std::string body;  // sent as is with POST
  std::chrono::milliseconds timeout{30000};  // the whole exchange, connecting included
  // Follow up to 10 redirects (HTTP and HTTPS targets only), as Python's urllib does; the
  // response is then the last one's.
  bool follow_redirects = false;
  // Only https:// for the request and for every redirect.
  bool https_only = false;
  // The CA certificates (a PEM file) that the server's certificate must chain to; empty:
  // the system's.
  std::string ca_file{};
  // More body bytes than this end the request with an error ("response larger than N
  // bytes"); 0: no bound.
  std::size_t max_body_bytes = 0;
  // When no body byte arrives for this long the request ends with a time-out error; 0: only
  // `timeout` bounds it.
  std::chrono::seconds stall_timeout{0};
  // Called as the body arrives: bytes received so far and the total announced (0 when
  // unknown). Returning false cancels the request.
  std::function<bool(std::uint64_t received, std::uint64_t total)> progress{};
};

struct Response {
  long status = 0;
  std::string body;
};

// Either a response (any status, error statuses included) or the error text of a request
// that did not complete (libcurl's message: no connection, time-out, bad URL, ...).
struct Outcome {
  std::optional<Response> response;
  std::string error;
  bool timed_out = false;  // the request did not complete within its timeout
  bool ok() const { return response.has_value(); }
};

Outcome perform(const Request& request);

// Whether this process has loaded libcurl (true after the first perform()).
bool curl_loaded();

}  // namespace velmaris::http
