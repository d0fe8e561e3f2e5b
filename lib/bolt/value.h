// bolt::Value: the values that travel over Bolt, with their own C++ types.
//
// A Value is a regular value type (copyable, comparable with ==); it owns everything it holds.
// Maps keep insertion order; inserting an existing key replaces its value in place, so a
// map decoded from the wire keeps the first position and the last value of a duplicate key.
//
// Two conversions serve the callers that show results:
//   to_plain(): graph values become plain values (see below); everything else is kept.
//   to_json():  the plain form as json::Value, with these renderings of what JSON lacks:
//     bytes            list of integers 0-255
//     Date             "2024-02-29"                     (years outside 0-9999: "+10000-01-01",
//                                                        "-0001-12-31", as ISO 8601 expanded years)
//     Time             "12:30:05.250+01:00"             (offset "Z" when zero; seconds of the
//                                                        offset written only when not zero)
//     LocalTime        "12:30:05.250"
//     LocalDateTime    "2024-02-29T12:30:05"
//     DateTime         "2024-02-29T13:30:05+01:00"      (the local wall-clock time at the offset)
//     DateTimeZoneId   "2024-02-29T12:30:05Z[Europe/Berlin]" for the UTC form (the instant in UTC,
//                      then the zone; no time-zone database is consulted), and
//                      "2024-02-29T13:30:05[Europe/Berlin]" for the legacy local-clock form
//     Duration         "P1Y2M3DT4H5M6.5S", "PT0S" for zero; negative parts carry their sign
//                      ("PT-1.5S")
//     Point            "point({srid: 4326, x: 1.0, y: 2.0})", with z for 3D; floats as Python's
//                      repr writes them
//   Fractions of a second are written in groups of three digits (.250, .250100, .250100001) and
//   left out when zero, as Neo4j itself writes them.
//
// Plain forms of graph values (what the Cypher tools show):
//   Node          -> its property map
//   Relationship  -> [start node properties, type, end node properties]; an endpoint's map is
//                    that node's properties when the node is present in the same result (see
//                    GraphIndex), else empty
//   Path          -> [node properties, type, node properties, type, ...] in traversal order
//   UnboundRelationship (only inside paths on the wire) -> [{}, type, {}]
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lib/json/json.h"

namespace bolt {

class Value;
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;

// An insertion-ordered map from text to Value. Lookup is linear: Bolt maps are small
// (records, metadata, properties).
class Map {
 public:
  using Entry = std::pair<std::string, Value>;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  // Adds the key at the end, or replaces the value of an existing key in place.
  void set(std::string key, Value value);
  // The value of the key, or nullptr; the pointer is valid until the map changes.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Removes the key if present; keeps the order of the others.
  void erase(std::string_view key);

  // Defined below Value, which must be complete first.
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const Map& other) const;

 private:
  std::vector<Entry> entries_;
};

// Graph values. Numeric ids are those of every Bolt version; element ids exist from 5.0
// (empty when the server spoke 4.4).
struct Node {
  std::int64_t id = 0;
  std::vector<std::string> labels;
  Map properties;
  std::string element_id;
  bool operator==(const Node&) const = default;
};

struct Relationship {
  std::int64_t id = 0;
  std::int64_t start_id = 0;
  std::int64_t end_id = 0;
  std::string type;
  Map properties;
  std::string element_id;
  std::string start_element_id;
  std::string end_element_id;
  bool operator==(const Relationship&) const = default;
};

struct UnboundRelationship {
  std::int64_t id = 0;
  std::string type;
  Map properties;
  std::string element_id;
  bool operator==(const UnboundRelationship&) const = default;
};

// A path as the wire sends it: distinct nodes and relationships, and the indices that walk
// them (pairs of 1-based relationship index, negative when traversed against its direction,
// and 0-based node index; the walk starts at nodes[0]). The decoder guarantees the indices
// are in range; a Path built by hand is checked by valid().
struct Path {
  std::vector<Node> nodes;
  std::vector<UnboundRelationship> relationships;
  std::vector<std::int64_t> indices;

  bool valid() const;
  // One step of the walk: the relationship taken, whether it was taken against its own
  // direction, and the node reached. Pointers into this path. Requires valid().
  struct Step {
    const UnboundRelationship* relationship;
    bool reversed;
    const Node* node;
  };
  std::vector<Step> steps() const;
  bool operator==(const Path&) const = default;
};

// Temporal values, with the fields of the wire.
struct Date {
  std::int64_t days = 0;  // since 1970-01-01
  bool operator==(const Date&) const = default;
};
struct Time {
  std::int64_t nanoseconds = 0;  // since midnight, local
  std::int64_t offset_seconds = 0;
  bool operator==(const Time&) const = default;
};
struct LocalTime {
  std::int64_t nanoseconds = 0;
  bool operator==(const LocalTime&) const = default;
};
struct LocalDateTime {
  std::int64_t seconds = 0;  // local wall-clock seconds since 1970-01-01T00:00
  std::int64_t nanoseconds = 0;
  bool operator==(const LocalDateTime&) const = default;
};
// An instant with a fixed offset. Always held in UTC; the legacy 4.4 form (local seconds)
// is converted on decoding and produced again on encoding.
struct DateTime {
  std::int64_t seconds = 0;  // UTC seconds since the epoch
  std::int64_t nanoseconds = 0;
  std::int64_t offset_seconds = 0;
  bool operator==(const DateTime&) const = default;
};
// An instant with a named zone. Converting between the UTC form (5.x) and the local-clock
// form (4.4) needs a time-zone database, which the client does not carry, so the value
// remembers which form it holds; the encoder refuses a form the connection cannot send.
struct DateTimeZoneId {
  enum class Clock { utc, local };
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::string zone_id;
  Clock clock = Clock::utc;
  bool operator==(const DateTimeZoneId&) const = default;
};
struct Duration {
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const Duration&) const = default;
};

struct Point2D {
  std::int64_t srid = 0;
  double x = 0;
  double y = 0;
  bool operator==(const Point2D&) const = default;
};
struct Point3D {
  std::int64_t srid = 0;
  double x = 0;
  double y = 0;
  double z = 0;
  bool operator==(const Point3D&) const = default;
};

// A large alternative of Value held on the heap, with value semantics: a copy is deep and
// equality compares the contents. A moved-from box reads as a default-constructed T.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}        // NOLINT: converts like the value it boxes
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  const T& get() const { return p_ ? *p_ : empty(); }
  T& get() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  bool operator==(const Boxed& o) const { return get() == o.get(); }

 private:
  static const T& empty() {
    static const T e{};
    return e;
  }
  std::unique_ptr<T> p_;
};

enum class Kind {
  null, boolean, integer, floating, bytes, string, list, map,
  node, relationship, unbound_relationship, path,
  date, time, local_time, local_date_time, date_time, date_time_zone_id, duration,
  point2d, point3d
};

// The name of a kind for messages ("integer", "map", "Node", ...).
std::string_view kind_name(Kind kind);

class Value {
 public:
  // The alternatives in the order of Kind. Those larger than a string are boxed, which keeps
  // a Value at 40 bytes (lists of records stay compact); get_if<T>() unboxes them.
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, Bytes, std::string,
                               List, Map, Boxed<Node>, Boxed<Relationship>, Boxed<UnboundRelationship>,
                               Boxed<Path>, Date, Time, LocalTime, LocalDateTime, DateTime,
                               Boxed<DateTimeZoneId>, Duration, Point2D, Point3D>;
  // Whether the alternative T is stored boxed.
  template <class T>
  static constexpr bool boxed = std::is_same_v<T, Node> || std::is_same_v<T, Relationship> ||
                                std::is_same_v<T, UnboundRelationship> || std::is_same_v<T, Path> ||
                                std::is_same_v<T, DateTimeZoneId>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}  // NOLINT: values convert implicitly by design
  Value(bool b) : v_(b) {}                // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                        // NOLINT
  Value(const char* s) : v_(std::string(s)) {}      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}        // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {} // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}              // NOLINT
  Value(List l) : v_(std::move(l)) {}               // NOLINT
  Value(Map m) : v_(std::move(m)) {}                // NOLINT
  template <class T>
    requires(std::is_class_v<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, Value> &&
             std::is_constructible_v<Storage, T>)
  Value(T&& structure) : v_(std::forward<T>(structure)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }

  // The held alternative, or nullptr when the value holds another kind.
  template <class T>
  const T* get_if() const {
    if constexpr (boxed<T>) {
      const auto* b = std::get_if<Boxed<T>>(&v_);
      return b ? &b->get() : nullptr;
    } else {
      return std::get_if<T>(&v_);
    }
  }
  template <class T>
  T* get_if() {
    if constexpr (boxed<T>) {
      auto* b = std::get_if<Boxed<T>>(&v_);
      return b ? &b->get() : nullptr;
    } else {
      return std::get_if<T>(&v_);
    }
  }

  const Storage& storage() const { return v_; }
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(std::size_t n) { entries_.reserve(n); }
inline std::vector<Map::Entry>::const_iterator Map::begin() const { return entries_.begin(); }
inline std::vector<Map::Entry>::const_iterator Map::end() const { return entries_.end(); }

// Node properties by id, gathered from a whole result, so that relationships can show
// their endpoints. Holds pointers into the values added: they must outlive the index.
class GraphIndex {
 public:
  // Adds every node found in the value, at any depth (lists, maps, paths).
  void add(const Value& value);
  // The properties of the node with that element id, or (element id empty, 4.4) numeric id.
  const Map* find(const std::string& element_id, std::int64_t id) const;

 private:
  std::unordered_map<std::string, const Map*> by_element_id_;
  std::unordered_map<std::int64_t, const Map*> by_id_;
};

// The plain form of a value (see above); `nodes` may be null (endpoints then empty).
Value to_plain(const Value& value, const GraphIndex* nodes = nullptr);
// The plain form as JSON (see above). NaN and infinities stay doubles; json::dumps decides.
json::Value to_json(const Value& value, const GraphIndex* nodes = nullptr);

// Text renderings used by to_json.
std::string iso_text(const Date& v);
std::string iso_text(const Time& v);
std::string iso_text(const LocalTime& v);
std::string iso_text(const LocalDateTime& v);
std::string iso_text(const DateTime& v);
std::string iso_text(const DateTimeZoneId& v);
std::string iso_text(const Duration& v);
std::string point_text(const Point2D& v);
std::string point_text(const Point3D& v);

}  // namespace bolt
