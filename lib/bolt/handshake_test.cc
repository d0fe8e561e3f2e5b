/*
 * Table-driven tests of the handshake request and HandshakeReader: kAnswers lists server answers
 * with the outcome each must reach, and check() compares a reader's progress, version, reply or
 * error text with a row. The same rows run fed in one piece and one byte at a time, so splitting
 * an answer must not change its result. Further tests pin the request bytes, the set of spoken
 * versions, how many bytes feed consumes, and the refusal of a manifest answer that was not
 * offered.
 */
#include "lib/bolt/handshake.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/bolt/testing.h"

namespace bolt {
namespace {

using testing::hex;
using testing::to_hex;
using Progress = HandshakeReader::Progress;

// Both requests are 20 bytes: with the offer the manifest marker takes the first proposal slot,
// without it the last eight bytes are zero.
TEST(HandshakeTest, RequestProposesManifestThen5Range8Then44) {
  EXPECT_EQ(to_hex(handshake_request(Manifest::offer)),
            "60 60 B0 17 00 00 01 FF 00 08 08 05 00 00 04 04 00 00 00 00");
  EXPECT_EQ(to_hex(handshake_request(Manifest::omit)),
            "60 60 B0 17 00 08 08 05 00 00 04 04 00 00 00 00 00 00 00 00");
}

// 5.9 and 6.0 fall outside 5.0 to 5.8, and of 4.x only 4.4 is accepted.
TEST(HandshakeTest, VersionsThisClientSpeaks) {
  struct Row {
    Version v;
    bool speaks;
  } rows[] = {{{4, 3}, false}, {{4, 4}, true}, {{5, 0}, true}, {{5, 8}, true},
              {{5, 9}, false}, {{6, 0}, false}, {{3, 0}, false}};
  for (const auto& r : rows) EXPECT_EQ(speaks(r.v), r.speaks) << r.v.text();
}

struct AnswerRow {
  const char* name;
  const char* answer;
  Progress progress;
  std::optional<Version> version;
  const char* reply;       // for done
  const char* error_part;  // for failed
};

// Manifest rows read as marker, VarInt count, four bytes per range, then a capability VarInt; e.g.
// "manifest picks 5.x over 6.0 and 4.4" offers 6.0, 4.4 and 5.4 to 5.6, and 5.6 wins as the
// highest spoken.
const AnswerRow kAnswers[] = {
    {"5.8", "00 00 08 05", Progress::done, Version{5, 8}, "", ""},
    {"5.0", "00 00 00 05", Progress::done, Version{5, 0}, "", ""},
    {"4.4", "00 00 04 04", Progress::done, Version{4, 4}, "", ""},
    {"no version in common", "00 00 00 00", Progress::failed, std::nullopt, "",
     "supports none of the Bolt versions"},
    {"HTTP port", "48 54 54 50", Progress::failed, std::nullopt, "", "HTTP port"},
    {"version never offered", "00 00 00 03", Progress::failed, std::nullopt, "",
     "did not answer the Bolt handshake"},
    {"range bits in answer", "00 01 08 05", Progress::failed, std::nullopt, "",
     "did not answer the Bolt handshake"},
    {"manifest 5.8-5.6 and 4.4-4.0", "00 00 01 FF 02 00 02 08 05 00 04 04 04 09", Progress::done,
     Version{5, 8}, "00 00 08 05 00", ""},
    {"Neo4j 5.26 manifest: 4.4, 5.0-5.4, 5.6-5.8", "00 00 01 FF 03 00 00 04 04 00 04 04 05 00 02 08 05 00",
     Progress::done, Version{5, 8}, "00 00 08 05 00", ""},
    {"manifest best is inside a range", "00 00 01 FF 01 00 03 07 05 00", Progress::done,
     Version{5, 7}, "00 00 07 05 00", ""},
    {"manifest picks 5.x over 6.0 and 4.4", "00 00 01 FF 03 00 00 00 06 00 00 04 04 00 02 06 05 00",
     Progress::done, Version{5, 6}, "00 00 06 05 00", ""},
    {"manifest skips 5.5", "00 00 01 FF 01 00 00 05 05 00", Progress::failed, std::nullopt, "",
     "offers Bolt 5.5, none of which"},
    {"manifest only 6.0", "00 00 01 FF 01 00 00 00 06 00", Progress::failed, std::nullopt, "",
     "offers Bolt 6.0, none of which"},
    {"manifest of nothing", "00 00 01 FF 00 00", Progress::failed, std::nullopt, "",
     "offers Bolt no version"},
    {"manifest capability mask of two bytes", "00 00 01 FF 01 00 00 04 04 FF 01", Progress::done,
     Version{4, 4}, "00 00 04 04 00", ""},
    {"manifest varint past 64 bits", "00 00 01 FF FF FF FF FF FF FF FF FF FF 02", Progress::failed,
     std::nullopt, "", "malformed handshake manifest"},
    {"manifest varint of ten bytes", "00 00 01 FF FF FF FF FF FF FF FF FF FF FF", Progress::failed,
     std::nullopt, "", "malformed handshake manifest"},
    {"manifest count of 2^64-1", "00 00 01 FF FF FF FF FF FF FF FF FF FF 01", Progress::failed,
     std::nullopt, "", "implausible number"},
    {"manifest implausible count", "00 00 01 FF 80 08", Progress::failed, std::nullopt, "",
     "implausible number"},
};

// Every reader is built with db.example:7687, so each failure text must name it; the reply is
// compared only for done rows, the error only for failed ones.
void check(const AnswerRow& r, HandshakeReader& reader, Progress got) {
  EXPECT_EQ(got, r.progress) << r.name;
  if (got == Progress::done) {
    ASSERT_TRUE(r.version.has_value()) << r.name;
    EXPECT_EQ(reader.version(), *r.version) << r.name;
    EXPECT_EQ(to_hex(reader.reply()), r.reply) << r.name;
  } else if (got == Progress::failed) {
    EXPECT_EQ(reader.error().kind, ErrorKind::connection) << r.name;
    EXPECT_NE(reader.error().message.find(r.error_part), std::string::npos)
        << r.name << ": " << reader.error().message;
    EXPECT_NE(reader.error().message.find("db.example:7687"), std::string::npos) << r.name;
  }
}

TEST(HandshakeTest, AnswersInOnePiece) {
  for (const auto& r : kAnswers) {
    HandshakeReader reader("db.example:7687");
    std::size_t consumed = 0;
    check(r, reader, reader.feed(hex(r.answer), consumed));
  }
}

// Each one-byte feed is consumed whole while undecided, and the deciding byte counts too, so
// consumed is always 1; done rows must also need every byte, so a reader deciding early leaves i
// short.
TEST(HandshakeTest, AnswersByteByByteNeedMoreUntilTheLastByte) {
  for (const auto& r : kAnswers) {
    HandshakeReader reader("db.example:7687");
    const Bytes answer = hex(r.answer);
    Progress p = Progress::need_more;
    std::size_t i = 0;
    for (; i < answer.size() && p == Progress::need_more; ++i) {
      std::size_t consumed = 0;
      p = reader.feed(std::span<const std::uint8_t>(&answer[i], 1), consumed);
      EXPECT_EQ(consumed, 1u) << r.name;
    }
    check(r, reader, p);
    if (r.progress == Progress::done) {
      EXPECT_EQ(i, answer.size()) << r.name;
    }
  }
}

// The plain answer is four bytes, so the two after it stay unconsumed; the manifest reader keeps
// all five bytes of its first feed, then completes one range and a zero capability at ten bytes,
// so B1 70 is left.
TEST(HandshakeTest, BytesAfterTheAnswerAreNotConsumed) {
  HandshakeReader plain("a:1");
  std::size_t consumed = 0;
  EXPECT_EQ(plain.feed(hex("00 00 08 05 00 03"), consumed), Progress::done);
  EXPECT_EQ(consumed, 4u);

  HandshakeReader manifest("a:1");
  EXPECT_EQ(manifest.feed(hex("00 00 01 FF 01"), consumed), Progress::need_more);
  EXPECT_EQ(consumed, 5u);
  EXPECT_EQ(manifest.feed(hex("00 00 08 05 00 B1 70"), consumed), Progress::done);
  EXPECT_EQ(consumed, 5u);
}

// With Manifest::omit the reader fails on the marker itself, before reading any count.
TEST(HandshakeTest, ManifestAnswerWithoutOfferingIsRefused) {
  HandshakeReader reader("a:1", Manifest::omit);
  std::size_t consumed = 0;
  EXPECT_EQ(reader.feed(hex("00 00 01 FF 01 00 00 08 05 00"), consumed), Progress::failed);
  EXPECT_NE(reader.error().message.find("not offered"), std::string::npos);
}

}  // namespace
}  // namespace bolt
