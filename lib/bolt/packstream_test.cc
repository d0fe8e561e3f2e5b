/*
 * Tests PackStream against exact wire bytes, written as space-separated hex text that the testing
 * helpers hex and to_hex convert to and from Bytes. Most tables check the encoded bytes, or a
 * prefix of them, and then decode those bytes back to the same Value. Other tests cover
 * non-minimal integer forms, dialect differences, refusal of zoned date-times in the wrong clock
 * form with the output buffer left as it was, and a multi-step path. They also cover duplicate map
 * keys, a table of damaged inputs matched by error substring, the nesting limit, and message
 * decoding.
 */
#include "lib/bolt/packstream.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "lib/bolt/testing.h"

namespace bolt::packstream {
namespace {

using testing::hex;
using testing::to_hex;

// Defaults to the bolt5 dialect. On failure it records a non-fatal expectation and returns the hex
// of out, which the rollback leaves empty.
std::string encoded(const Value& v, Dialect d = Dialect::bolt5) {
  Bytes out;
  const Status s = encode(out, v, d);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return to_hex(out);
}

struct IntRow {
  const char* name;
  std::int64_t value;
  const char* wire;
};

// Each row sits on a form boundary. For example, 127 is the last tiny value, 128 needs C9 because
// int8 stops at 127, and -17 is the first int8 below the tiny range.
TEST(PackStreamTest, IntegersTakeTheSmallestForm) {
  const IntRow rows[] = {
      {"zero", 0, "00"},
      {"tiny max", 127, "7F"},
      {"tiny min", -16, "F0"},
      {"minus one", -1, "FF"},
      {"int8 below tiny", -17, "C8 EF"},
      {"int8 min", -128, "C8 80"},
      {"128 needs int16", 128, "C9 00 80"},
      {"int16 below int8", -129, "C9 FF 7F"},
      {"int16 max", 32767, "C9 7F FF"},
      {"int16 min", -32768, "C9 80 00"},
      {"int32 above int16", 32768, "CA 00 00 80 00"},
      {"int32 below int16", -32769, "CA FF FF 7F FF"},
      {"int32 max", 2147483647, "CA 7F FF FF FF"},
      {"int32 min", -2147483648LL, "CA 80 00 00 00"},
      {"int64 above int32", 2147483648LL, "CB 00 00 00 00 80 00 00 00"},
      {"int64 below int32", -2147483649LL, "CB FF FF FF FF 7F FF FF FF"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "CB 7F FF FF FF FF FF FF FF"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "CB 80 00 00 00 00 00 00 00"},
  };
  for (const auto& r : rows) {
    // Each row checks both directions: the encoding of the value and the decoding of the wire
    // text.
    EXPECT_EQ(encoded(Value(r.value)), r.wire) << r.name;
    auto back = decode_value(hex(r.wire));
    ASSERT_TRUE(back.ok()) << r.name << ": " << back.error().text();
    EXPECT_EQ(back.value(), Value(r.value)) << r.name;
  }
}

// The decoder must accept wider forms than needed, even though the encoder never produces them.
TEST(PackStreamTest, WiderIntegerFormsAreAccepted) {
  struct Row {
    const char* name;
    const char* wire;
    std::int64_t value;
  } rows[] = {{"int8 holding 1", "C8 01", 1},
              {"int16 holding -1", "C9 FF FF", -1},
              {"int64 holding 1", "CB 00 00 00 00 00 00 00 01", 1}};
  for (const auto& r : rows) {
    auto v = decode_value(hex(r.wire));
    ASSERT_TRUE(v.ok()) << r.name;
    EXPECT_EQ(v.value(), Value(r.value)) << r.name;
  }
}

// The two string rows show the size header counting UTF-8 bytes. "\xC3\xA9" is one character but
// two bytes, hence 82.
TEST(PackStreamTest, MarkersOfTheOtherTypes) {
  struct Row {
    const char* name;
    Value value;
    const char* wire;
  } rows[] = {
      {"null", Value(), "C0"},
      {"false", Value(false), "C2"},
      {"true", Value(true), "C3"},
      {"float", Value(1.1), "C1 3F F1 99 99 99 99 99 9A"},
      {"negative zero", Value(-0.0), "C1 80 00 00 00 00 00 00 00"},
      {"empty string", Value(""), "80"},
      {"two-byte character counts bytes", Value("\xC3\xA9"), "82 C3 A9"},
      {"empty bytes", Value(Bytes{}), "CC 00"},
      {"bytes", Value(Bytes{1, 2}), "CC 02 01 02"},
      {"empty list", Value(List{}), "90"},
      {"nested list", Value(List{Value(1), Value(List{Value(true)})}), "92 01 91 C3"},
      {"empty map", Value(Map{}), "A0"},
      {"map keeps order", Value(Map{{"b", Value(1)}, {"a", Value(2)}}), "A2 81 62 01 81 61 02"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(encoded(r.value), r.wire) << r.name;
    auto back = decode_value(hex(r.wire));
    ASSERT_TRUE(back.ok()) << r.name;
    EXPECT_EQ(back.value(), r.value) << r.name;
  }
}

// Rows sit on both sides of each header boundary: 15/16, 255/256 and 65535/65536. Byte arrays have
// no tiny form, so 15 bytes already take CC 0F.
TEST(PackStreamTest, SizeHeadersAtEveryBoundary) {
  struct Row {
    const char* name;
    std::size_t n;
    const char* string_header;
    const char* bytes_header;
    const char* list_header;
  } rows[] = {
      {"15", 15, "8F", "CC 0F", "9F"},
      {"16", 16, "D0 10", "CC 10", "D4 10"},
      {"255", 255, "D0 FF", "CC FF", "D4 FF"},
      {"256", 256, "D1 01 00", "CD 01 00", "D5 01 00"},
      {"65535", 65535, "D1 FF FF", "CD FF FF", "D5 FF FF"},
      {"65536", 65536, "D2 00 01 00 00", "CE 00 01 00 00", "D6 00 01 00 00"},
  };
  for (const auto& r : rows) {
    const struct {
      Value value;
      const char* header;
    } cases[] = {{Value(std::string(r.n, 'x')), r.string_header},
                 {Value(Bytes(r.n, 7)), r.bytes_header},
                 {Value(List(r.n, Value(1))), r.list_header}};
    for (const auto& c : cases) {
      Bytes out;
      ASSERT_TRUE(encode(out, c.value, Dialect::bolt5).ok()) << r.name;
      const Bytes header = hex(c.header);
      ASSERT_GE(out.size(), header.size());
      // Compares only the header prefix, since the bodies run to tens of kilobytes.
      EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header.size()))),
                c.header)
          << r.name;
      // Also proves the decoder's size checks accept a body that exactly fills the remaining
      // bytes.
      auto back = decode_value(out);
      ASSERT_TRUE(back.ok()) << r.name << ": " << back.error().text();
      EXPECT_EQ(back.value(), c.value) << r.name;
    }
  }
  // Maps: 16 entries switch to D8.
  Map m;
  // Maps are tested separately because they are built through set(). 16 entries are one past the
  // tiny limit and give D8 10.
  for (int i = 0; i < 16; ++i) m.set("k" + std::to_string(i), i);
  Bytes out;
  ASSERT_TRUE(encode(out, Value(m), Dialect::bolt5).ok());
  EXPECT_EQ(out[0], 0xD8);
  EXPECT_EQ(out[1], 16);
}

// Every structure, round-tripped in the dialect that carries it, with its header bytes.
TEST(PackStreamTest, EveryStructureRoundTrips) {
  // The ids are small, so they encode as single tiny bytes and the header prefixes stay short. For
  // example, node 3 gives "B4 4E 03".
  const Node node{3, {"Example", "Node"}, Map{{"name", Value("example")}}, "abc123"};
  const Relationship rel{11, 2, 3, "KNOWS", Map{{"name", Value("example")}}, "abc123", "def456", "ghi789"};
  const UnboundRelationship unbound{17, "KNOWS", {}, "foo"};
  Path path;
  path.nodes = {node, Node{4, {}, {}, "n4"}};
  path.relationships = {unbound};
  path.indices = {-1, 1};
  struct Row {
    const char* name;
    Value value;
    Dialect dialect;
    const char* header;  // the first bytes of the encoding
  } rows[] = {
      {"node 5.x", Value(node), Dialect::bolt5, "B4 4E 03"},
      {"relationship 5.x", Value(rel), Dialect::bolt5, "B8 52 0B 02 03"},
      {"unbound relationship 5.x", Value(unbound), Dialect::bolt5, "B4 72 11"},
      {"path", Value(path), Dialect::bolt5, "B3 50 92 B4 4E"},
      {"date", Value(Date{-1}), Dialect::bolt5, "B1 44 FF"},
      {"time", Value(Time{1, -3600}), Dialect::bolt5, "B2 54 01 C9 F1 F0"},
      {"local time", Value(LocalTime{86399999999999}), Dialect::bolt5, "B1 74 CB"},
      {"local date time", Value(LocalDateTime{-1, 5}), Dialect::bolt5, "B2 64 FF 05"},
      {"date time utc", Value(DateTime{4500, 42, 3600}), Dialect::bolt5, "B3 49 C9 11 94 2A C9 0E 10"},
      {"date time legacy adds the offset", Value(DateTime{4500, 42, 3600}), Dialect::bolt4,
       "B3 46 C9 1F A4 2A C9 0E 10"},
      {"zoned utc", Value(DateTimeZoneId{4500, 42, "Europe/Paris", DateTimeZoneId::Clock::utc}),
       Dialect::bolt5, "B3 69 C9 11 94 2A 8C"},
      {"zoned legacy", Value(DateTimeZoneId{8100, 42, "Europe/Paris", DateTimeZoneId::Clock::local}),
       Dialect::bolt4, "B3 66 C9 1F A4 2A 8C"},
      {"duration", Value(Duration{14, -3, 61, 999999999}), Dialect::bolt5, "B4 45 0E FD 3D CA 3B 9A C9 FF"},
      {"point 2d", Value(Point2D{4326, 1.0, 2.0}), Dialect::bolt5, "B3 58 C9 10 E6 C1 3F F0"},
      {"point 3d", Value(Point3D{4979, 1.0, 2.0, 3.0}), Dialect::bolt5, "B4 59 C9 13 73 C1"},
  };
  for (const auto& r : rows) {
    Bytes out;
    const Status s = encode(out, r.value, r.dialect);
    ASSERT_TRUE(s.ok()) << r.name << ": " << s.error().text();
    // Compares a prefix of the hex text, so each row's header fixes the marker, the tag and the
    // first field bytes.
    EXPECT_EQ(to_hex(out).substr(0, std::string(r.header).size()), r.header) << r.name;
    auto back = decode_value(out);
    ASSERT_TRUE(back.ok()) << r.name << ": " << back.error().text();
    EXPECT_EQ(back.value(), r.value) << r.name;
  }
}

TEST(PackStreamTest, Bolt4GraphStructuresHaveNoElementIds) {
  const Node node{3, {}, {}, "dropped"};
  // Bolt4 drops the element id: 3 fields, tiny id 03, empty label list 90, empty map A0. Decoding
  // gives back an empty element_id.
  EXPECT_EQ(encoded(Value(node), Dialect::bolt4), "B3 4E 03 90 A0");
  auto back = decode_value(hex("B3 4E 03 90 A0"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), Value(Node{3, {}, {}, ""}));
  // A 5-field Relationship with type "T" (81 54) decodes with all three element ids empty.
  auto rel = decode_value(hex("B5 52 01 02 03 81 54 A0"));
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  EXPECT_EQ(rel.value(), Value(Relationship{1, 2, 3, "T", {}, "", "", ""}));
}

TEST(PackStreamTest, ZonedDateTimeInTheWrongClockFormIsRefusedAndOutputUntouched) {
  Bytes out = {0xAA};
  // The refused value sits after an integer inside a list, so bytes 92 01 are already written when
  // encode fails. This checks the rollback as well as the refusal.
  const Status utc_on_4 = encode(out, Value(List{Value(1), Value(DateTimeZoneId{0, 0, "UTC", DateTimeZoneId::Clock::utc})}),
                                 Dialect::bolt4);
  EXPECT_FALSE(utc_on_4.ok());
  EXPECT_NE(utc_on_4.error().message.find("Bolt 4.4"), std::string::npos) << utc_on_4.error().message;
  const Status local_on_5 =
      encode(out, Value(DateTimeZoneId{0, 0, "UTC", DateTimeZoneId::Clock::local}), Dialect::bolt5);
  EXPECT_FALSE(local_on_5.ok());
  // Both failures leave the existing byte AA as the only content.
  EXPECT_EQ(to_hex(out), "AA");
}

TEST(PackStreamTest, DocumentedPathDecodes) {
  // nodes 42, 69, 1; relationships 1000, 1001; indices [1, 1, 1, 0, -2, 2].
  const Bytes wire = hex(
      "B3 50"
      " 93 B4 4E 2A 90 A1 81 6E 01 81 61  B4 4E 45 90 A1 81 6E 02 81 62  B4 4E 01 90 A1 81 6E 03 81 63"
      " 92 B4 72 C9 03 E8 81 58 A0 81 78  B4 72 C9 03 E9 81 59 A0 81 79"
      " 96 01 01 01 00 FE 02");
  // Indices are read in pairs of relationship and node. The pair -2, 2 gives a last step with
  // relationship 1001 reversed, leading to node 1.
  auto v = decode_value(wire);
  ASSERT_TRUE(v.ok()) << v.error().text();
  const Path* p = v.value().get_if<Path>();
  ASSERT_NE(p, nullptr);
  const auto steps = p->steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].relationship->id, 1000);
  EXPECT_EQ(steps[0].node->id, 69);
  EXPECT_EQ(steps[1].node->id, 42);
  EXPECT_EQ(steps[2].relationship->id, 1001);
  EXPECT_TRUE(steps[2].reversed);
  EXPECT_EQ(steps[2].node->id, 1);
  // The JSON alternates node properties with relationship types along the steps. Node 42 ({"n":
  // 1}) appears again after the second step.
  EXPECT_EQ(json::dumps(to_json(v.value())),
            R"([{"n": 1}, "X", {"n": 2}, "X", {"n": 1}, "Y", {"n": 3}])");
}

TEST(PackStreamTest, DuplicateMapKeyLastValueWins) {
  // Key "a" appears twice. The decoder keeps the later value 2 and a single entry.
  auto v = decode_value(hex("A2 81 61 01 81 61 02"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), Value(Map{{"a", Value(2)}}));
}

// Every row must fail with kind connection, and its message must contain the expected substring.
// Rows cover truncation, reserved markers, size limits, UTF-8 rules, structure field counts and
// types, path checks, legacy DateTime range and trailing bytes.
TEST(PackStreamTest, DamagedInputIsAnErrorNeverACrash) {
  struct Row {
    const char* name;
    std::string wire;
    const char* error;
  } rows[] = {
      {"empty", "", "truncated input"},
      {"truncated int16", "C9 00", "truncated input"},
      {"truncated float", "C1 3F F0", "truncated input"},
      {"reserved marker C4", "C4", "unknown marker 0xC4"},
      {"reserved marker DF", "DF", "unknown marker 0xDF"},
      {"reserved marker EF", "EF", "unknown marker 0xEF"},
      {"string longer than input", "D0 05 61", "truncated input"},
      {"tiny string longer than input", "85 61", "truncated input"},
      {"bytes longer than input", "CE 00 00 10 00 01", "truncated input"},
      {"size above 2^31-1", "D2 80 00 00 00", "size above 2147483647"},
      {"list announcing more than remains", "D6 7F FF FF FF 01", "more elements announced"},
      {"map announcing more than remains", "DA 00 01 00 00", "more elements announced"},
      {"tiny list cut short", "93 01 02", "truncated input"},
      {"map key not a string", "A1 01 01", "map key is not a string"},
      {"invalid UTF-8 byte", "81 FF", "not valid UTF-8"},
      {"overlong encoding", "82 C0 80", "not valid UTF-8"},
      {"encoded surrogate", "83 ED A0 80", "not valid UTF-8"},
      {"above U+10FFFF", "84 F4 90 80 80", "not valid UTF-8"},
      {"cut multibyte", "82 E2 82", "not valid UTF-8"},
      {"unknown structure tag", "B1 56 01", "unknown structure tag 0x56"},
      {"structure cut after header", "B1", "truncated input"},
      {"date with two fields", "B2 44 01 02", "Date with 2 fields"},
      {"date with text field", "B1 44 81 61", "Date field 0 has the wrong type (string)"},
      {"node labels not text", "B4 4E 01 91 01 A0 80", "labels must be strings"},
      {"point with integer coordinate", "B3 58 01 01 01", "Point2D field 1 has the wrong type"},
      {"path index past the end", "B3 50 91 B3 4E 01 90 A0 90 92 01 00", "Path indices"},
      {"path without nodes", "B3 50 90 90 90", "Path indices"},
      {"path node not a node", "B3 50 91 01 90 90", "Path nodes must be Nodes"},
      {"legacy date time overflows", "B3 46 CB 80 00 00 00 00 00 00 00 00 01", "out of range"},
      {"trailing bytes", "01 02", "trailing bytes"},
  };
  for (const auto& r : rows) {
    auto v = decode_value(hex(r.wire));
    ASSERT_FALSE(v.ok()) << r.name;
    EXPECT_EQ(v.error().kind, ErrorKind::connection) << r.name;
    EXPECT_NE(v.error().message.find(r.error), std::string::npos) << r.name << ": " << v.error().message;
  }
}

TEST(PackStreamTest, NestingIsDepthLimited) {
  // Builds depth one-element lists nested inside each other, with 01 at the centre.
  auto nested = [](std::size_t depth) {
    Bytes b(depth, 0x91);
    b.push_back(0x01);
    return b;
  };
  // 64 levels use depths 0..63 and pass. The 65th list is at depth 64 and is refused.
  EXPECT_TRUE(decode_value(nested(64)).ok());
  auto too_deep = decode_value(nested(65));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.error().message.find("nesting deeper than 64"), std::string::npos);
  // A million nested lists fail fast instead of exhausting the stack.
  EXPECT_FALSE(decode_value(nested(1000000)).ok());
  // A custom limit of 3 allows three nested lists and refuses a fourth.
  EXPECT_TRUE(decode_value(nested(3), Limits{3}).ok());
  EXPECT_FALSE(decode_value(nested(4), Limits{3}).ok());
}

TEST(PackStreamTest, MessagesDecodeTheirTagByContext) {
  // 0x54 at the top level is a message tag, not Time; its map field is a value.
  auto m = decode_message(hex("B1 54 A1 81 6E 01"));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m.value().tag, 0x54);
  ASSERT_EQ(m.value().fields.size(), 1u);
  EXPECT_EQ(m.value().fields[0], Value(Map{{"n", Value(1)}}));

  // 91 01 is a list, so the first marker is not a structure.
  auto not_structure = decode_message(hex("91 01"));
  ASSERT_FALSE(not_structure.ok());
  EXPECT_NE(not_structure.error().message.find("must be a structure"), std::string::npos);
  // One field A0 is read, then 00 is left over, so the trailing-bytes check fails.
  EXPECT_FALSE(decode_message(hex("B1 70 A0 00")).ok());  // trailing byte
  // Two fields are announced but only one follows, so reading the second field runs out of input.
  EXPECT_FALSE(decode_message(hex("B2 70 A0")).ok());     // a field missing
}

}  // namespace
}  // namespace bolt::packstream
