// Helpers shared by the bolt unit tests and fuzz targets; not part of the library.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include <algorithm>
#include <ostream>

#include "lib/bolt/value.h"
#include "lib/json/json.h"

namespace bolt {

// Failure messages show values as their JSON form.
inline void PrintTo(const Value& v, std::ostream* os) { *os << json::dumps(to_json(v)); }

}  // namespace bolt

namespace bolt::testing {

// The value with every map's entries sorted by key, for comparing with a server that does
// not keep map order.
inline Value sorted(const Value& v) {
  if (const auto* l = v.get_if<List>()) {
    List out;
    for (const auto& item : *l) out.push_back(sorted(item));
    return out;
  }
  if (const auto* m = v.get_if<Map>()) {
    std::vector<Map::Entry> entries(m->begin(), m->end());
    std::sort(entries.begin(), entries.end(),
              [](const Map::Entry& a, const Map::Entry& b) { return a.first < b.first; });
    Map out;
    for (auto& [k, item] : entries) out.set(k, sorted(item));
    return out;
  }
  return v;
}

// "C8 80" -> {0xC8, 0x80}; spaces are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int pending = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
    if (pending < 0) {
      pending = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + d));
      pending = -1;
    }
  }
  return out;
}

// {0xC8, 0x80} -> "C8 80".
inline std::string to_hex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

}  // namespace bolt::testing
