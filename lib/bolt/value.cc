#include "lib/bolt/value.h"

#include <array>
#include <cstdio>
#include <limits>

namespace bolt {

// ---- Map ------------------------------------------------------------------------------------

Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) set(e.first, e.second);
}

void Map::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Map::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Map::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return;
    }
  }
}

bool Map::operator==(const Map& other) const { return entries_ == other.entries_; }

// ---- Path -----------------------------------------------------------------------------------

bool Path::valid() const {
  if (nodes.empty() || indices.size() % 2 != 0) return false;
  const auto rel_count = static_cast<std::int64_t>(relationships.size());
  const auto node_count = static_cast<std::int64_t>(nodes.size());
  for (std::size_t i = 0; i < indices.size(); i += 2) {
    const std::int64_t r = indices[i];
    const std::int64_t n = indices[i + 1];
    if (r == 0 || r > rel_count || r < -rel_count) return false;
    if (n < 0 || n >= node_count) return false;
  }
  return true;
}

std::vector<Path::Step> Path::steps() const {
  std::vector<Step> out;
  out.reserve(indices.size() / 2);
  for (std::size_t i = 0; i + 1 < indices.size(); i += 2) {
    const std::int64_t r = indices[i];
    const auto rel_index = static_cast<std::size_t>((r < 0 ? -r : r) - 1);
    out.push_back({&relationships[rel_index], r < 0, &nodes[static_cast<std::size_t>(indices[i + 1])]});
  }
  return out;
}

// ---- kinds ----------------------------------------------------------------------------------

std::string_view kind_name(Kind kind) {
  static constexpr std::array<std::string_view, 21> kNames = {
      "null", "boolean", "integer", "float", "bytes", "string", "list", "map",
      "Node", "Relationship", "UnboundRelationship", "Path",
      "Date", "Time", "LocalTime", "LocalDateTime", "DateTime", "DateTimeZoneId", "Duration",
      "Point2D", "Point3D"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : "unknown";
}

// ---- GraphIndex -----------------------------------------------------------------------------

void GraphIndex::add(const Value& value) {
  if (const auto* node = value.get_if<Node>()) {
    if (!node->element_id.empty()) by_element_id_[node->element_id] = &node->properties;
    by_id_[node->id] = &node->properties;
  } else if (const auto* path = value.get_if<Path>()) {
    for (const auto& n : path->nodes) {
      if (!n.element_id.empty()) by_element_id_[n.element_id] = &n.properties;
      by_id_[n.id] = &n.properties;
    }
  } else if (const auto* list = value.get_if<List>()) {
    for (const auto& v : *list) add(v);
  } else if (const auto* map = value.get_if<Map>()) {
    for (const auto& [k, v] : *map) add(v);
  }
}

const Map* GraphIndex::find(const std::string& element_id, std::int64_t id) const {
  if (!element_id.empty()) {
    auto it = by_element_id_.find(element_id);
    return it == by_element_id_.end() ? nullptr : it->second;
  }
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// ---- plain form -----------------------------------------------------------------------------

namespace {

Map endpoint(const GraphIndex* nodes, const std::string& element_id, std::int64_t id) {
  if (nodes == nullptr) return {};
  const Map* found = nodes->find(element_id, id);
  return found ? *found : Map{};
}

}  // namespace

Value to_plain(const Value& value, const GraphIndex* nodes) {
  switch (value.kind()) {
    case Kind::node:
      return to_plain(Value(value.get_if<Node>()->properties), nodes);
    case Kind::relationship: {
      const auto& r = *value.get_if<Relationship>();
      return List{to_plain(Value(endpoint(nodes, r.start_element_id, r.start_id)), nodes),
                  Value(r.type),
                  to_plain(Value(endpoint(nodes, r.end_element_id, r.end_id)), nodes)};
    }
    case Kind::unbound_relationship:
      return List{Value(Map{}), Value(value.get_if<UnboundRelationship>()->type), Value(Map{})};
    case Kind::path: {
      const auto& p = *value.get_if<Path>();
      List out;
      if (!p.valid()) return out;
      out.reserve(1 + p.indices.size());
      out.push_back(to_plain(Value(p.nodes.front().properties), nodes));
      for (const auto& step : p.steps()) {
        out.emplace_back(step.relationship->type);
        out.push_back(to_plain(Value(step.node->properties), nodes));
      }
      return out;
    }
    case Kind::list: {
      List out;
      const auto& in = *value.get_if<List>();
      out.reserve(in.size());
      for (const auto& v : in) out.push_back(to_plain(v, nodes));
      return out;
    }
    case Kind::map: {
      Map out;
      const auto& in = *value.get_if<Map>();
      out.reserve(in.size());
      for (const auto& [k, v] : in) out.set(k, to_plain(v, nodes));
      return out;
    }
    default:
      return value;
  }
}

// ---- text renderings ------------------------------------------------------------------------

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For b > 0: the remainder in [0, b), computed without an intermediate that could overflow.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? 0u - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

std::string two(std::int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian calendar from days since 1970-01-01, for any int64 day count.
Civil civil_from_days(std::int64_t days) {
  constexpr std::int64_t kEraDays = 146097;  // 400 years
  // Split off whole eras first so that no intermediate value can overflow.
  const std::int64_t era0 = floor_div(days, kEraDays);
  const std::int64_t z = floor_mod(days, kEraDays) + 719468;  // days since 0000-03-01 in era0's frame
  const std::int64_t era = era0 + z / kEraDays;
  const std::int64_t doe = z % kEraDays;                                  // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);       // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                             // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string date_text(std::int64_t days) {
  const Civil c = civil_from_days(days);
  char buf[48];
  if (c.year < 0) {
    std::snprintf(buf, sizeof buf, "-%04llu", static_cast<unsigned long long>(magnitude(c.year)));
  } else if (c.year > 9999) {
    std::snprintf(buf, sizeof buf, "+%lld", static_cast<long long>(c.year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  }
  return std::string(buf) + "-" + two(c.month) + "-" + two(c.day);
}

// ".250", ".250100", ".250100001" or "" for zero.
std::string fraction_groups(std::int64_t nanos) {
  if (nanos == 0) return {};
  char buf[32];
  const std::uint64_t n = magnitude(nanos);
  if (n % 1000000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03llu", static_cast<unsigned long long>(n / 1000000));
  } else if (n % 1000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06llu", static_cast<unsigned long long>(n / 1000));
  } else {
    std::snprintf(buf, sizeof buf, ".%09llu", static_cast<unsigned long long>(n));
  }
  return buf;
}

std::string clock_text(std::int64_t seconds_of_day, std::int64_t nanos) {
  return two(seconds_of_day / 3600) + ":" + two(seconds_of_day / 60 % 60) + ":" +
         two(seconds_of_day % 60) + fraction_groups(nanos);
}

std::string offset_text(std::int64_t offset) {
  if (offset == 0) return "Z";
  const std::uint64_t m = magnitude(offset);
  std::string out = offset < 0 ? "-" : "+";
  out += two(static_cast<std::int64_t>(m / 3600)) + ":" + two(static_cast<std::int64_t>(m / 60 % 60));
  if (m % 60 != 0) out += ":" + two(static_cast<std::int64_t>(m % 60));
  return out;
}

std::string date_time_text(std::int64_t local_seconds, std::int64_t nanos) {
  const std::int64_t days = floor_div(local_seconds, 86400);
  return date_text(days) + "T" + clock_text(floor_mod(local_seconds, 86400), nanos);
}

std::int64_t shifted(std::int64_t seconds, std::int64_t offset) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(seconds, offset, &out)) return seconds;
  return out;
}

}  // namespace

std::string iso_text(const Date& v) { return date_text(v.days); }

std::string iso_text(const LocalTime& v) {
  const std::int64_t ns = floor_mod(v.nanoseconds, 86400LL * 1000000000LL);
  return clock_text(ns / 1000000000, ns % 1000000000);
}

std::string iso_text(const Time& v) {
  return iso_text(LocalTime{v.nanoseconds}) + offset_text(v.offset_seconds);
}

std::string iso_text(const LocalDateTime& v) { return date_time_text(v.seconds, v.nanoseconds); }

std::string iso_text(const DateTime& v) {
  return date_time_text(shifted(v.seconds, v.offset_seconds), v.nanoseconds) +
         offset_text(v.offset_seconds);
}

std::string iso_text(const DateTimeZoneId& v) {
  std::string out = date_time_text(v.seconds, v.nanoseconds);
  if (v.clock == DateTimeZoneId::Clock::utc) out += "Z";
  return out + "[" + v.zone_id + "]";
}

std::string iso_text(const Duration& v) {
  std::string out = "P";
  const std::int64_t years = v.months / 12;
  const std::int64_t months = v.months % 12;
  if (years != 0) out += std::to_string(years) + "Y";
  if (months != 0) out += std::to_string(months) + "M";
  if (v.days != 0) out += std::to_string(v.days) + "D";
  // Seconds and nanoseconds given the same sign, so each part carries it.
  std::int64_t seconds = v.seconds;
  std::int64_t nanos = v.nanoseconds;
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= 1000000000;
  } else if (seconds > 0 && nanos < 0) {
    seconds -= 1;
    nanos += 1000000000;
  }
  const std::int64_t hours = seconds / 3600;
  const std::int64_t minutes = seconds % 3600 / 60;
  const std::int64_t secs = seconds % 60;
  std::string time;
  if (hours != 0) time += std::to_string(hours) + "H";
  if (minutes != 0) time += std::to_string(minutes) + "M";
  if (secs != 0 || nanos != 0) {
    if (secs < 0 || nanos < 0) time += "-";
    time += std::to_string(magnitude(secs));
    if (nanos != 0) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(magnitude(nanos)));
      std::string digits = buf;
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      time += "." + digits;
    }
    time += "S";
  }
  if (!time.empty()) out += "T" + time;
  if (out == "P") out = "PT0S";
  return out;
}

std::string point_text(const Point2D& v) {
  return "point({srid: " + std::to_string(v.srid) + ", x: " + json::float_repr(v.x) +
         ", y: " + json::float_repr(v.y) + "})";
}

std::string point_text(const Point3D& v) {
  return "point({srid: " + std::to_string(v.srid) + ", x: " + json::float_repr(v.x) +
         ", y: " + json::float_repr(v.y) + ", z: " + json::float_repr(v.z) + "})";
}

// ---- JSON -----------------------------------------------------------------------------------

namespace {

json::Value plain_to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return *v.get_if<bool>();
    case Kind::integer: return *v.get_if<std::int64_t>();
    case Kind::floating: return *v.get_if<double>();
    case Kind::string: return *v.get_if<std::string>();
    case Kind::bytes: {
      json::Value out = json::Value::array();
      for (std::uint8_t b : *v.get_if<Bytes>()) out.push_back(static_cast<int>(b));
      return out;
    }
    case Kind::list: {
      json::Value out = json::Value::array();
      for (const auto& item : *v.get_if<List>()) out.push_back(plain_to_json(item));
      return out;
    }
    case Kind::map: {
      json::Value out = json::Value::object();
      for (const auto& [k, item] : *v.get_if<Map>()) out[k] = plain_to_json(item);
      return out;
    }
    case Kind::date: return iso_text(*v.get_if<Date>());
    case Kind::time: return iso_text(*v.get_if<Time>());
    case Kind::local_time: return iso_text(*v.get_if<LocalTime>());
    case Kind::local_date_time: return iso_text(*v.get_if<LocalDateTime>());
    case Kind::date_time: return iso_text(*v.get_if<DateTime>());
    case Kind::date_time_zone_id: return iso_text(*v.get_if<DateTimeZoneId>());
    case Kind::duration: return iso_text(*v.get_if<Duration>());
    case Kind::point2d: return point_text(*v.get_if<Point2D>());
    case Kind::point3d: return point_text(*v.get_if<Point3D>());
    case Kind::node:
    case Kind::relationship:
    case Kind::unbound_relationship:
    case Kind::path:
      break;  // to_plain has replaced them
  }
  return nullptr;
}

}  // namespace

json::Value to_json(const Value& value, const GraphIndex* nodes) {
  return plain_to_json(to_plain(value, nodes));
}

}  // namespace bolt
