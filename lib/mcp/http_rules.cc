/*
 * Parses and checks HTTP header values for the MCP transports without doing any I/O. It covers
 * Accept and Content-Type matching, Host and Origin allow-lists, path and query lookup,
 * bearer-token comparison and random session ids. Each public function is stateless and
 * independent of the others. The helpers lower, trim and split_host normalize text first:
 * host_allowed runs split_host on the Host value and on every list entry, and origin_allowed
 * strips the scheme and reuses host_allowed. Tokens are compared through OpenSSL SHA-256 digests
 * and CRYPTO_memcmp, and ids come from RAND_bytes.
 */
#include "lib/mcp/http_rules.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace mcp::http_rules {
namespace {

// Returns an ASCII-lower-cased copy. Each char goes through unsigned char before std::tolower,
// because passing a negative char would be undefined behaviour.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips only spaces and tabs from both ends; any other whitespace stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "name:port" / "[v6]:port"; port empty when absent. False when malformed.
bool split_host(std::string_view hostport, std::string& name, std::string& port) {
  if (hostport.empty()) return false;
  // A bracketed IPv6 name keeps its brackets, so "[::1]:8000" yields name "[::1]" and port "8000".
  // After "]" only nothing or ":port" is accepted.
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    name = lower(hostport.substr(0, close + 1));
    auto rest = hostport.substr(close + 1);
    if (rest.empty()) {
      port.clear();
      return true;
    }
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
  } else {
    auto colon = hostport.find(':');
    name = lower(hostport.substr(0, colon));
    port = colon == std::string_view::npos ? std::string() : std::string(hostport.substr(colon + 1));
    // "localhost:" has a colon but an empty port and counts as malformed. A plain name with no
    // colon yields an empty port.
    if (colon != std::string_view::npos && port.empty()) return false;
  }
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '[' ||
          c == ']' || c == ':')) {
      return false;
    }
  }
  // A port of "*" is let through here so that list entries like "name:*" parse; host_allowed then
  // refuses "*" when it comes from the request itself.
  if (port != "*") {
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

// Fills the fixed 32-byte digest and succeeds only if EVP_Digest reports success and wrote exactly
// 32 bytes.
bool sha256(std::string_view text, unsigned char (&digest)[32]) {
  unsigned int size = 0;
  return EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) == 1 && size == 32;
}

}  // namespace

bool bearer_matches(std::string_view authorization, std::string_view token) {
  if (token.empty()) return false;
  std::string_view value = trim(authorization);
  constexpr std::string_view kScheme = "bearer";
  // Requires the value to be longer than "bearer" and to start with it in any case. "Bearer" alone
  // fails the length test, and "Bearertok-1" then fails the separator check below.
  if (value.size() <= kScheme.size() || lower(value.substr(0, kScheme.size())) != kScheme) return false;
  if (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t') return false;
  // Trimming after the separator allows extra blanks: "BEARER  tok-1" yields given "tok-1". Any
  // blank left inside the token, as in "tok-1 tok-1", is refused.
  const std::string_view given = trim(value.substr(kScheme.size() + 1));
  if (given.empty() || given.find_first_of(" \t") != std::string_view::npos) return false;
  unsigned char a[32], b[32];
  // Both sides are hashed to 32 bytes, so CRYPTO_memcmp always compares equal lengths whatever the
  // token lengths are. A digest failure counts as no match.
  if (!sha256(given, a) || !sha256(token, b)) return false;
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

bool accepts(std::string_view accept, std::string_view media) {
  std::string want = lower(media);
  std::string_view want_type = std::string_view(want).substr(0, want.find('/'));
  std::string_view rest = accept;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semi = item.find(';');
    std::string range = lower(trim(item.substr(0, semi)));
    if (semi != std::string_view::npos) {
      std::string params = lower(item.substr(semi));
      auto q = params.find("q=");
      if (q != std::string::npos) {
        std::string_view qv = trim(std::string_view(params).substr(q + 2));
        // An item whose q value starts with "0" and contains no nonzero digit is skipped. In
        // "application/json;q=0, text/event-stream", the json item is dropped, so asking for
        // "application/json" returns false. "q=0.5" is still accepted.
        if (!qv.empty() && qv[0] == '0' && qv.find_first_of("123456789") == std::string_view::npos) continue;
      }
    }
    if (range == want || range == "*/*") return true;
    if (range.size() > 2 && range.compare(range.size() - 2, 2, "/*") == 0 &&
        std::string_view(range).substr(0, range.size() - 2) == want_type) {
      return true;
    }
  }
  return false;
}

bool is_json(std::string_view content_type) {
  return lower(trim(content_type.substr(0, content_type.find(';')))) == "application/json";
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  // A "*" entry admits everything, including an empty or malformed Host.
  if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return true;
  std::string name, port;
  if (!split_host(trim(host), name, port) || port == "*") return false;
  for (const std::string& entry : allowed) {
    std::string ename, eport;
    if (!split_host(entry, ename, eport)) {
      // "*.domain" fails the character check on "*"; handled here.
      if (entry.size() > 2 && entry.compare(0, 2, "*.") == 0) {
        std::string_view e(entry);
        e.remove_prefix(1);  // ".domain[:port]"
        auto colon = e.find(':');
        std::string suffix = lower(e.substr(0, colon));
        std::string sport = colon == std::string_view::npos ? std::string() : std::string(e.substr(colon + 1));
        // The name must be strictly longer than the ".domain" suffix, so for the entry
        // "*.corp.test", "a.corp.test" matches and "corp.test" does not.
        bool name_ok = name.size() > suffix.size() &&
                       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        // A wildcard entry with no port, or with port "*", admits any port, including none.
        bool port_ok = sport.empty() || sport == "*" || sport == port;
        if (name_ok && port_ok) return true;
      }
      continue;
    }
    if (ename != name) continue;
    if (eport.empty() || eport == "*" || eport == port) return true;
  }
  return false;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allow_origins,
                    const std::vector<std::string>& allowed_hosts) {
  for (const std::string& o : allow_origins) {
    if (o == "*" || o == origin) return true;
  }
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return host_allowed(authority, allowed_hosts);
}

bool path_matches(std::string_view target, std::string_view path) {
  // Drops the query and fragment, then trailing slashes on both sides, but never the root itself:
  // "/mcp/?x" and "/mcp" compare equal, and "/" stays "/".
  std::string_view p = target.substr(0, target.find_first_of("?#"));
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return p == path;
}

QueryValue query_value(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (true) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    auto eq = item.find('=');
    // Returns the first parameter whose raw name matches. "?a&b=1" gives found with an empty value
    // for "a", while a name absent from the query gives found false.
    if (item.substr(0, eq) == name) {
      return {true, eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1))};
    }
    if (amp == std::string_view::npos) return {};
    rest = rest.substr(amp + 1);
  }
}

std::string random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // Each byte becomes two hex digits, high nibble first, so 16 bytes always yield 32 characters.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace mcp::http_rules
