/*
 * Tests the Bolt chunk framing in both directions. write_chunked is checked by walking its output
 * header by header. ChunkReader gets one fixed stream, fed in every possible three-way split and
 * byte by byte, then truncated inputs and a message over the reader's size limit. Messages are
 * read back through drain, which records each one as hex text.
 */
#include "lib/bolt/chunk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/bolt/testing.h"

namespace bolt {
namespace {

using testing::hex;
using testing::to_hex;

// Each row fills a message of `size` bytes and expects the listed chunk sizes. For example, 70000
// bytes with a limit of 1000000 gives 65535 + 4465 because the limit is clamped to what a two-byte
// header can hold.
TEST(ChunkTest, WriterSplitsAtTheChunkLimitAndEndsWithAnEmptyChunk) {
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t max_chunk;
    std::vector<std::size_t> chunks;  // expected chunk sizes, end marker excluded
  } rows[] = {
      {"one byte", 1, kMaxChunk, {1}},
      {"exactly one full chunk", 65535, kMaxChunk, {65535}},
      {"one byte over", 65536, kMaxChunk, {65535, 1}},
      {"small chunks", 7, 3, {3, 3, 1}},
      {"limit above 65535 is clamped", 70000, 1000000, {65535, 4465}},
  };
  for (const auto& r : rows) {
    Bytes message(r.size);
    // The bytes wrap modulo 256, so misordered or dropped payload bytes change the reassembled
    // message.
    for (std::size_t i = 0; i < r.size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    Bytes out;
    write_chunked(out, message, r.max_chunk);
    std::size_t pos = 0;
    Bytes payload;
    for (std::size_t want : r.chunks) {
      ASSERT_LE(pos + 2, out.size()) << r.name;
      // Chunk headers are big-endian. For example, bytes 00 02 give a chunk size of 2.
      const std::size_t got = (std::size_t{out[pos]} << 8) | out[pos + 1];
      EXPECT_EQ(got, want) << r.name;
      payload.insert(payload.end(), out.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                     out.begin() + static_cast<std::ptrdiff_t>(pos + 2 + got));
      pos += 2 + got;
    }
    // After the expected chunks exactly two bytes must remain, and both must be zero: the end
    // marker.
    ASSERT_EQ(out.size(), pos + 2) << r.name;
    EXPECT_EQ(out[pos], 0) << r.name;
    EXPECT_EQ(out[pos + 1], 0) << r.name;
    // The concatenated chunk payloads must rebuild the message, proving no bytes were lost at
    // chunk boundaries.
    EXPECT_EQ(payload, message) << r.name;
  }
}

// Keep-alive, a message in two chunks, two keep-alives, a one-chunk message.
const char* const kStream = "00 00  00 02 AA BB 00 01 CC 00 00  00 00 00 00  00 01 DD 00 00";

// Pulls every complete message the reader holds until next() reports none.
std::vector<std::string> drain(ChunkReader& reader) {
  std::vector<std::string> out;
  Bytes m;
  while (reader.next(m)) out.push_back(to_hex(m));
  return out;
}

TEST(ChunkTest, ReaderHandlesEverySplitAndSkipsKeepAlives) {
  const Bytes stream = hex(kStream);
  const std::vector<std::string> want = {"AA BB CC", "DD"};
  // Every pair i <= j is tried, including empty pieces (i == j, i == 0, j == size). So every
  // header, payload and marker gets cut at every offset.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    for (std::size_t j = i; j <= stream.size(); ++j) {
      ChunkReader reader;
      std::span<const std::uint8_t> all(stream);
      ASSERT_TRUE(reader.feed(all.subspan(0, i)).ok());
      ASSERT_TRUE(reader.feed(all.subspan(i, j - i)).ok());
      ASSERT_TRUE(reader.feed(all.subspan(j)).ok());
      EXPECT_EQ(drain(reader), want) << "split at " << i << " and " << j;
      // The three keep-alives sit at offsets 0, 11 and 13. None of them may surface as a message.
      EXPECT_EQ(reader.keep_alives(), 3u) << "split at " << i << " and " << j;
      EXPECT_FALSE(reader.mid_message());
    }
  }
}

TEST(ChunkTest, ByteByByteMessagesAppearOnlyWhenComplete) {
  const Bytes stream = hex(kStream);
  ChunkReader reader;
  std::vector<std::string> seen;
  std::vector<std::size_t> completed_at;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(reader.feed(std::span<const std::uint8_t>(&stream[i], 1)).ok());
    for (auto& m : drain(reader)) {
      seen.push_back(m);
      completed_at.push_back(i);
    }
  }
  // In the stream the first message's marker occupies offsets 9–10 and the second's 18–19.
  // Delivery must wait for those last bytes.
  EXPECT_EQ(seen, (std::vector<std::string>{"AA BB CC", "DD"}));
  // Each message is complete at the second byte of its end marker.
  EXPECT_EQ(completed_at, (std::vector<std::size_t>{10, 19}));
}

TEST(ChunkTest, TruncatedMessageIsHeldNotDelivered) {
  struct Row {
    const char* name;
    const char* bytes;
  } rows[] = {{"half a header", "00"},
              {"header only", "00 03"},
              {"chunk cut short", "00 03 01 02"},
              {"no end marker", "00 01 01"},
              {"half an end marker", "00 01 01 00"}};
  // Each row stops inside a message. The reader must accept the bytes, deliver nothing and report
  // that it is mid-message.
  for (const auto& r : rows) {
    ChunkReader reader;
    ASSERT_TRUE(reader.feed(hex(r.bytes)).ok()) << r.name;
    EXPECT_TRUE(drain(reader).empty()) << r.name;
    EXPECT_TRUE(reader.mid_message()) << r.name;
  }
}

TEST(ChunkTest, OversizedMessageBreaksTheStream) {
  // The limit here is 4 bytes. The first chunk fills it exactly; one more payload byte pushes the
  // message to 5 and fails the feed.
  ChunkReader reader(4);
  ASSERT_TRUE(reader.feed(hex("00 04 01 02 03 04")).ok());
  const Status s = reader.feed(hex("00 01 05 00 00"));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("exceeds 4 bytes"), std::string::npos);
  // Once broken, the reader rejects further input, and the partial message is never delivered.
  EXPECT_FALSE(reader.feed(hex("00 00")).ok());
  EXPECT_TRUE(drain(reader).empty());
}

}  // namespace
}  // namespace bolt
