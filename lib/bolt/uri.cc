#include "lib/bolt/uri.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace bolt {

std::string Address::text() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string masked_uri(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(uri.find_first_of("/?#", start), uri.size());
  const std::string_view authority = uri.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, start + colon + 1)) + "***" + std::string(uri.substr(start + at));
}

Result<Uri> Uri::parse(std::string_view text) {
  // The URI is quoted masked: a password written into it never reaches a log or a client.
  const auto bad = [&](std::string why) {
    return Error::connection("invalid Neo4j URI '" + masked_uri(text) + "': " + why);
  };
  struct SchemeRow {
    std::string_view name;
    Scheme scheme;
    Security security;
  };
  static constexpr std::array<SchemeRow, 6> kSchemes = {{
      {"bolt", Scheme::direct, Security::none},
      {"bolt+s", Scheme::direct, Security::verified},
      {"bolt+ssc", Scheme::direct, Security::unverified},
      {"neo4j", Scheme::routing, Security::none},
      {"neo4j+s", Scheme::routing, Security::verified},
      {"neo4j+ssc", Scheme::routing, Security::unverified},
  }};
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("expected scheme://host[:port]");
  const std::string_view scheme = text.substr(0, sep);
  Uri uri;
  bool known = false;
  for (const auto& s : kSchemes) {
    if (s.name == scheme) {
      uri.scheme = s.scheme;
      uri.security = s.security;
      known = true;
    }
  }
  if (!known) return bad("unknown scheme '" + std::string(scheme) + "' (use bolt, bolt+s, bolt+ssc, neo4j, neo4j+s or neo4j+ssc)");
  std::string_view rest = text.substr(sep + 3);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) return bad("a path is not allowed");
  if (rest.find('@') != std::string_view::npos) return bad("credentials do not belong in the URI");
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after ']'");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (host.empty()) return bad("missing host");
  uri.address.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return bad("port must be a number from 1 to 65535");
    uri.address.port = static_cast<std::uint16_t>(value);
  }
  if (!query.empty()) {
    if (uri.scheme == Scheme::direct) return bad("a routing context (?...) needs a neo4j:// scheme");
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0) return bad("routing context entries must be key=value");
      uri.routing_context.set(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
  }
  return uri;
}

}  // namespace bolt
