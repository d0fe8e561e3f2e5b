/*
 * Checks how bolt values behave. Map keeps its entries in order of first insertion, and each
 * constructor maps to the right kind. Node and other graph values are copied by value. Temporal
 * values and points become ISO or point text. Paths and relationships flatten to plain lists, with
 * a GraphIndex supplying relationship endpoints found elsewhere in the same record. Every kind has
 * a JSON form. Most tests are tables of rows, with each row's name streamed into the failure
 * message so a failing case names itself.
 */
#include "lib/bolt/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace bolt {
namespace {

// Setting a key that is already present replaces its value but keeps its slot, so "a" stays first
// with value 3 and the size stays 2. Erasing removes the slot and moves later entries forward, so
// "b" becomes entry 0.
TEST(MapTest, DuplicateKeyKeepsFirstPositionAndLastValue) {
  Map m;
  m.set("a", 1);
  m.set("b", 2);
  m.set("a", 3);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first, "a");
  EXPECT_EQ(*m.find("a"), Value(3));
  m.erase("a");
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_EQ(m.entries()[0].first, "b");
}

// Each row exercises one constructor overload. A bool must not widen to integer, an unsigned char
// must, a string literal must become a string and not a bool, and Bytes and Date pick their own
// kinds.
TEST(ValueTest, KindsOfConvertedScalars) {
  struct Row {
    const char* name;
    Value value;
    Kind kind;
  } rows[] = {
      {"null", Value(), Kind::null},
      {"bool is not an integer", Value(true), Kind::boolean},
      {"int", Value(7), Kind::integer},
      {"unsigned char", Value(static_cast<unsigned char>(7)), Kind::integer},
      {"double", Value(1.5), Kind::floating},
      {"c string", Value("x"), Kind::string},
      {"bytes", Value(Bytes{1}), Kind::bytes},
      {"date struct", Value(Date{1}), Kind::date},
  };
  for (const auto& r : rows) EXPECT_EQ(r.value.kind(), r.kind) << r.name;
}

// Pairs a rendered text with the text it must equal; the name labels a failing row.
struct TextRow {
  const char* name;
  std::string text;
  const char* want;
};

// The static_assert keeps Value within 40 bytes, so Node and the other large alternatives are
// stored behind a pointer. Copying must still copy deeply: editing the copy's property leaves the
// original at "a", and equality compares contents, so restoring "a" makes them equal again. Asking
// for a wrong alternative gives nullptr.
TEST(ValueTest, GraphValuesAreBoxedWithValueSemantics) {
  static_assert(sizeof(Value) <= 40, "large alternatives are held behind a pointer");
  Node n;
  n.id = 7;
  n.labels = {"Skill"};
  n.properties.set("name", "a");
  Value original(n);
  Value copy = original;
  ASSERT_NE(copy.get_if<Node>(), nullptr);
  copy.get_if<Node>()->properties.set("name", "b");
  EXPECT_EQ(*original.get_if<Node>()->properties.find("name"), Value("a"));
  EXPECT_FALSE(copy == original);
  copy.get_if<Node>()->properties.set("name", "a");
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.kind(), Kind::node);
  EXPECT_EQ(copy.get_if<Relationship>(), nullptr);

  // A move must carry the boxed zoned value over intact, so the moved-to value still equals z.
  DateTimeZoneId z{1, 2, "Europe/Berlin", DateTimeZoneId::Clock::utc};
  Value moved_from(z);
  Value moved(std::move(moved_from));
  ASSERT_NE(moved.get_if<DateTimeZoneId>(), nullptr);
  EXPECT_EQ(*moved.get_if<DateTimeZoneId>(), z);
}

TEST(ValueTest, TemporalText) {
  // Nanoseconds per second.
  const std::int64_t ns = 1000000000;
  TextRow rows[] = {
      {"epoch", iso_text(Date{0}), "1970-01-01"},
      {"leap day", iso_text(Date{19782}), "2024-02-29"},
      {"day before epoch", iso_text(Date{-1}), "1969-12-31"},
      {"century leap", iso_text(Date{11017}), "2000-03-01"},
      {"last 4-digit year", iso_text(Date{2932896}), "9999-12-31"},
      {"five-digit year", iso_text(Date{2932897}), "+10000-01-01"},
      {"year zero", iso_text(Date{-719528}), "0000-01-01"},
      {"negative year", iso_text(Date{-719529}), "-0001-12-31"},
      {"extreme day count does not overflow", iso_text(Date{std::numeric_limits<std::int64_t>::min()}).substr(0, 1), "-"},
      {"local time", iso_text(LocalTime{(12 * 3600 + 30 * 60 + 5) * ns + 250000000}), "12:30:05.250"},
      {"micro fraction", iso_text(LocalTime{250100000}), "00:00:00.250100"},
      {"nano fraction", iso_text(LocalTime{1}), "00:00:00.000000001"},
      {"time utc", iso_text(Time{0, 0}), "00:00:00Z"},
      {"time offset", iso_text(Time{3600 * ns, 3600}), "01:00:00+01:00"},
      {"time negative offset with seconds", iso_text(Time{0, -(5 * 3600 + 30 * 60 + 15)}), "00:00:00-05:30:15"},
      {"local date time", iso_text(LocalDateTime{19782LL * 86400 + 3600, 0}), "2024-02-29T01:00:00"},
      {"local date time before epoch", iso_text(LocalDateTime{-1, 500000000}), "1969-12-31T23:59:59.500"},
      {"date time shows the local clock", iso_text(DateTime{4500, 42, 3600}), "1970-01-01T02:15:00.000000042+01:00"},
      {"zoned utc form", iso_text(DateTimeZoneId{4500, 0, "Europe/Paris", DateTimeZoneId::Clock::utc}),
       "1970-01-01T01:15:00Z[Europe/Paris]"},
      {"zoned local form", iso_text(DateTimeZoneId{8100, 0, "Europe/Paris", DateTimeZoneId::Clock::local}),
       "1970-01-01T02:15:00[Europe/Paris]"},
      {"duration zero", iso_text(Duration{}), "PT0S"},
      {"duration all parts", iso_text(Duration{14, 3, 4 * 3600 + 5 * 60 + 6, 500000000}), "P1Y2M3DT4H5M6.5S"},
      {"duration negative seconds", iso_text(Duration{0, 0, -2, 500000000}), "PT-1.5S"},
      {"duration negative parts", iso_text(Duration{-14, 0, -5400, 0}), "P-1Y-2MT-1H-30M"},
      {"duration sub-second", iso_text(Duration{0, 0, 0, 1}), "PT0.000000001S"},
      {"point 2d", point_text(Point2D{4326, 1.0, 2.0}), "point({srid: 4326, x: 1.0, y: 2.0})"},
      {"point 3d", point_text(Point3D{9157, 1.5, -2.0, 1e20}), "point({srid: 9157, x: 1.5, y: -2.0, z: 1e+20})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.text, r.want) << r.name;
}

// Nodes 42, 69, 1; relationships 1000 (KNOWS) and 1001 (LIKES): the path of the protocol
// documentation, (42)-[1000]->(69)-[1000]->(42)<-[1001]-(1).
Path documented_path() {
  Path p;
  p.nodes = {Node{42, {"P"}, Map{{"name", Value("a")}}, "n42"},
             Node{69, {"P"}, Map{{"name", Value("b")}}, "n69"},
             Node{1, {"P"}, Map{{"name", Value("c")}}, "n1"}};
  p.relationships = {UnboundRelationship{1000, "KNOWS", {}, "r1000"},
                     UnboundRelationship{1001, "LIKES", {}, "r1001"}};
  // Pairs of (relationship, node): the relationship index counts from 1 and is negative when
  // traversed backwards, while the node index counts from 0. From node 42: (1,1) takes 1000
  // forward to 69, (1,0) takes 1000 forward back to 42, and (-2,2) takes 1001 backwards to node 1.
  p.indices = {1, 1, 1, 0, -2, 2};
  return p;
}

// The plain form starts with the first node's property map, then alternates relationship type and
// next node map, one pair per step.
TEST(PlainTest, PathAlternatesNodeMapsAndTypesInTraversalOrder) {
  const Path p = documented_path();
  ASSERT_TRUE(p.valid());
  const auto steps = p.steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_FALSE(steps[1].reversed);
  EXPECT_TRUE(steps[2].reversed);
  EXPECT_EQ(steps[2].node->id, 1);

  const Value plain = to_plain(Value(p));
  const List want = {Value(Map{{"name", Value("a")}}), Value("KNOWS"), Value(Map{{"name", Value("b")}}),
                     Value("KNOWS"), Value(Map{{"name", Value("a")}}), Value("LIKES"),
                     Value(Map{{"name", Value("c")}})};
  EXPECT_EQ(plain, Value(want));
  EXPECT_EQ(json::dumps(to_json(Value(p))),
            R"([{"name": "a"}, "KNOWS", {"name": "b"}, "KNOWS", {"name": "a"}, "LIKES", {"name": "c"}])");
}

// An odd count, relationship 0 (indices start at 1), relationship ±3 with only two relationships,
// node 3 with only three nodes, and a negative node are all invalid. An invalid path flattens to
// an empty list rather than a partial one.
TEST(PlainTest, InvalidPathIndicesAreRejected) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> indices;
  } rows[] = {{"odd count", {1}}, {"zero relationship", {0, 1}}, {"relationship past end", {3, 1}},
              {"reversed past end", {-3, 1}}, {"node past end", {1, 3}}, {"negative node", {1, -1}}};
  for (const auto& r : rows) {
    Path p = documented_path();
    p.indices = r.indices;
    EXPECT_FALSE(p.valid()) << r.name;
    EXPECT_EQ(to_plain(Value(p)), Value(List{})) << r.name;
  }
}

// A relationship flattens to [start node map, type, end node map]. The index built from the record
// supplies a node whose element id matches, here "e1" for Alice; "e2" is absent, so its map is {}.
TEST(PlainTest, RelationshipEndpointsComeFromNodesOfTheSameResult) {
  const Node alice{1, {"Person"}, Map{{"name", Value("Alice")}}, "e1"};
  const Relationship knows{7, 1, 2, "KNOWS", Map{{"since", Value(2020)}}, "r7", "e1", "e2"};
  const Value record = Value(List{Value(alice), Value(knows)});

  GraphIndex index;
  index.add(record);
  // Alice is in the result, the end node is not.
  EXPECT_EQ(json::dumps(to_json(record, &index)),
            R"([{"name": "Alice"}, [{"name": "Alice"}, "KNOWS", {}]])");
  // Without an index both endpoints are empty.
  EXPECT_EQ(json::dumps(to_json(Value(knows))), R"([{}, "KNOWS", {}])");

  // 4.4 values have no element ids: numeric ids match.
  const Node old_alice{1, {}, Map{{"name", Value("Alice")}}, ""};
  // With empty element ids, the start id 1 finds the indexed node by its numeric id.
  const Relationship old_knows{7, 1, 2, "KNOWS", {}, "", "", ""};
  GraphIndex old_index;
  // The index reaches Alice even though she sits inside a map value of the record.
  const Value old_record = Value(Map{{"n", Value(old_alice)}});
  old_index.add(old_record);
  EXPECT_EQ(json::dumps(to_json(Value(old_knows), &old_index)), R"([{"name": "Alice"}, "KNOWS", {}])");
}

TEST(JsonTest, EveryKindHasAJsonForm) {
  const Value v = Map{
      {"null", Value()},
      {"bool", Value(false)},
      {"int", Value(std::numeric_limits<std::int64_t>::min())},
      {"float", Value(0.5)},
      {"text", Value("h\xC3\xA9")},
      {"bytes", Value(Bytes{0, 255})},
      {"list", Value(List{Value(1), Value(List{})})},
      {"node", Value(Node{1, {"L"}, Map{{"k", Value(1)}}, "e"})},
      {"date", Value(Date{0})},
      {"point", Value(Point2D{7203, 1, 2})},
  };
  EXPECT_EQ(json::dumps(to_json(v)),
            R"j({"null": null, "bool": false, "int": -9223372036854775808, "float": 0.5, )j"
            R"j("text": "h\u00e9", "bytes": [0, 255], "list": [1, []], "node": {"k": 1}, )j"
            R"j("date": "1970-01-01", "point": "point({srid: 7203, x: 1.0, y: 2.0})"})j");
  // NaN stays a float NaN in the JSON value rather than turning into null.
  const json::Value nan = to_json(Value(std::nan("")));
  EXPECT_TRUE(nan.is_number_float() && std::isnan(nan.get<double>()));
}

}  // namespace
}  // namespace bolt
