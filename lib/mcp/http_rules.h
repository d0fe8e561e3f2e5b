// The header rules of the HTTP transports, free of any I/O. Internal to lib/mcp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mcp::http_rules {

// Whether an Accept header admits `media` ("type/subtype"), wildcards ("*/*", "type/*")
// included; parameters such as q are ignored, q=0 too.
bool accepts(std::string_view accept, std::string_view media);

// Whether a Content-Type header names application/json (parameters such as charset allowed).
bool is_json(std::string_view content_type);

// Whether the Host header value (a name or [IPv6], optionally with ":port") is in `allowed`.
// Entries: "*" (any), "name" (any port), "name:port", "name:*", "*.domain" (any sub-domain of
// domain, not domain itself), "*.domain:port". Names compare case-insensitively. An empty or
// malformed Host is never allowed unless "*" is in the list.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);

// Whether an Origin header value passes origin validation: listed in `allow_origins` exactly
// (or "*" listed), or its host[:port] passes host_allowed. An absent Origin is the caller's
// matter (it is allowed).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allow_origins,
                    const std::vector<std::string>& allowed_hosts);

// Whether a request target's path (query left out) is `path`, a trailing "/" on either
// side ignored.
bool path_matches(std::string_view target, std::string_view path);

// The value of `name` in the target's query, undecoded; found is false when it is absent.
struct QueryValue {
  bool found = false;
  std::string value;
};
QueryValue query_value(std::string_view target, std::string_view name);

// Whether an Authorization header value is "Bearer <token>" (the scheme in any case, spaces
// around the token allowed) naming exactly `token`. The two tokens are compared through their
// SHA-256 digests in constant time, so the time taken tells nothing about how much of a guess
// was right, nor the token's length. An empty `token` matches nothing.
bool bearer_matches(std::string_view authorization, std::string_view token);

// 32 lower-case hex digits from 16 bytes of OpenSSL's cryptographic generator.
// Throws std::runtime_error when the generator fails.
std::string random_id();

}  // namespace mcp::http_rules
