// Unit tests of the cl100k_base encoder. Expected token ids were taken from Python tiktoken
// 0.14.0 (`encode(text, disallowed_special=())`) by hand; the differential test checks the
// same on megabytes of generated text.
#include "lib/tokenizer/tokenizer.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/tokenizer/bpe.h"

namespace {

using Tokens = std::vector<std::uint32_t>;

struct EncodeCase {
  const char* name;
  std::string text;
  Tokens tokens;
};

TEST(Tokenizer, EncodesKnownTexts) {
  const EncodeCase cases[] = {
      {"empty", "", {}},
      {"two words", "hello world", {15339, 1917}},
      {"punctuation", "Hello, world!", {9906, 11, 1917, 0}},
      {"contraction and trailing whitespace", "I'm  here\n\n  ", {40, 2846, 220, 1618, 271, 256}},
      {"contractions in both cases", "It's we'VE THEY'LL", {2181, 596, 584, 6, 4592, 63593, 6, 4178}},
      {"digits in threes", "1234567", {4513, 10961, 22}},
      {"thirteen digits", "1234567890123", {4513, 10961, 16474, 11531, 18}},
      {"whitespace only, newline inside", "  \n  ", {2355, 256}},
      {"space before a word", "   x", {256, 865}},
      {"accents", "na\xC3\xAFve caf\xC3\xA9", {3458, 38672, 588, 53050}},
      {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80",
       {54745, 28089, 8341, 11, 11562, 78746}},
      {"kana and kanji", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE4\xB8\x96\xE7\x95\x8C",
       {90115, 3574, 244, 98220}},
      {"emoji with skin tone", "\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
       {9468, 236, 231, 9468, 239, 235, 9468, 237, 121}},
      {"source code", "def f(x):\n\treturn x+1\n", {755, 282, 2120, 997, 862, 865, 10, 16, 198}},
      {"long s after an apostrophe", "\xC5\xBF'\xC5\xBF '\xC5\xBF", {129, 123, 6, 129, 123, 364, 129, 123}},
      {"no-break spaces between letters", "x\xC2\xA0\xC2\xA0y", {87, 4194, 4194, 88}},
      {"next line control", "\xC2\x85x \xC2\x85", {126, 227, 87, 2188, 227}},
      {"next line control is whitespace", "a \xC2\x85x", {64, 220, 126, 227, 87}},
      {"em space is whitespace", "a \xE2\x80\x83x", {64, 220, 378, 225, 87}},
  };
  const auto& enc = tokenizer::cl100k_base();
  for (const auto& c : cases) {
    EXPECT_EQ(enc.encode(c.text), c.tokens) << c.name;
    EXPECT_EQ(enc.decode(c.tokens), c.text) << c.name;
  }
}

// Special-token text is split by the ordinary pattern, so every resulting id is below rank_count.
TEST(Tokenizer, EncodesSpecialTokenTextAsOrdinaryText) {
  const auto& enc = tokenizer::cl100k_base();
  const Tokens tokens = enc.encode("<|endoftext|> and <|fim_prefix|>");
  EXPECT_EQ(tokens, (Tokens{27, 91, 8862, 728, 428, 91, 29, 323, 83739, 69, 318, 14301, 91, 29}));
  for (const std::uint32_t t : tokens) EXPECT_LT(t, enc.rank_count());
  EXPECT_EQ(enc.encode("<|endoftext|>"), (Tokens{27, 91, 8862, 728, 428, 91, 29}));
  // The limit of 3 keeps the first three ordinary tokens of the split text.
  EXPECT_EQ(tokenizer::truncate_to_tokens("<|endoftext|>", 3), "<|endo");
}

// Ids 100256 and 100261 are neither ranks nor listed special tokens, so token_bytes throws for
// them. 0xFFFFFFFF lies beyond every id.
TEST(Tokenizer, DecodesSpecialTokenIdsToTheirText) {
  const auto& enc = tokenizer::cl100k_base();
  EXPECT_EQ(enc.rank_count(), 100256u);
  EXPECT_EQ(enc.decode(Tokens{100257}), "<|endoftext|>");
  EXPECT_EQ(enc.decode(Tokens{100276}), "<|endofprompt|>");
  EXPECT_THROW(enc.decode(Tokens{100256}), std::out_of_range);
  EXPECT_THROW(enc.decode(Tokens{100261}), std::out_of_range);
  EXPECT_THROW(enc.decode_bytes(Tokens{0xFFFFFFFFu}), std::out_of_range);
}

struct TruncateCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::string expected;
};

TEST(Tokenizer, TruncatesAsTiktokenDecodesThePrefix) {
  const std::string party = "\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // 9 tokens
  const std::string nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";          // 4 tokens
  // Partial characters at a cut are replaced after decoding. Two partial tokens of one emoji still
  // give a single U+FFFD, because their bytes form one maximal ill-formed subsequence.
  const TruncateCase cases[] = {
      {"empty text", "", 5, ""},
      {"limit zero", "hello world", 0, ""},
      {"fits", "hello world", 2, "hello world"},
      {"fits with room", "hello world", 100, "hello world"},
      {"cut between words", "hello world", 1, "hello"},
      {"cut after a partial emoji", party, 1, "\xEF\xBF\xBD"},
      {"cut after two partial tokens: one replacement", party, 2, "\xEF\xBF\xBD"},
      {"cut after a whole emoji", party, 3, "\xF0\x9F\x8E\x89"},
      {"cut into the second emoji", party, 4, "\xF0\x9F\x8E\x89\xEF\xBF\xBD"},
      {"cut inside a three-byte character", nihongo, 3, "\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBF\xBD"},
      {"cut inside a JSON string", "[{\"name\": \"caf\xC3\xA9 au lait\"}]", 6, "[{\"name\": \"ca"},
      // Always encoded and decoded: ill-formed input comes back repaired even when it fits.
      {"ill-formed input that fits", "a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer::truncate_to_tokens(c.text, c.limit), c.expected) << c.name;
}

struct RepairCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// The replacement rule of Python's decoder: one U+FFFD per maximal ill-formed subsequence.
TEST(Tokenizer, RepairsIllFormedUtf8AsPythonDecodes) {
  const std::string R = "\xEF\xBF\xBD";
  // For "\xED\xA0\x80", ED caps the second byte at 9F, so A0 ends the sequence at length one. A0
  // and 80 are then each ill-formed on their own, giving three replacements. For
  // "\xE2\xE2\x82\xAC", only the first E2 is replaced.
  const RepairCase cases[] = {
      {"well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89"},
      {"lone continuation", "a\x80" "b", "a" + R + "b"},
      {"two continuations", "\x80\xBF", R + R},
      {"truncated three-byte at end", "a\xE2\x82", "a" + R},
      {"truncated four-byte then ASCII", "\xF0\x9F\x8E" "x", R + "x"},
      {"overlong two-byte lead", "\xC0\xAF", R + R},
      {"surrogate encoded", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead bytes", "\xF5\xFF", R + R},
      {"lead followed by a lead", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"E0 needs A0 and up", "\xE0\x9F\x80", R + R + R},
      {"F0 needs 90 and up", "\xF0\x8F\x80\x80", R + R + R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer::repair_utf8(c.bytes), c.expected) << c.name;
}

// Ill-formed bytes are replaced before pattern matching, so the tokens equal those of the repaired
// text.
TEST(Tokenizer, EncodesIllFormedInputAsItsRepair) {
  const auto& enc = tokenizer::cl100k_base();
  EXPECT_EQ(enc.encode("caf\xC3"), enc.encode("caf\xEF\xBF\xBD"));
  EXPECT_EQ(enc.encode("\xFF\xFE<|endoftext|>"), enc.encode("\xEF\xBF\xBD\xEF\xBF\xBD<|endoftext|>"));
}

TEST(Tokenizer, DecodeBytesKeepsPartialCharacters) {
  const auto& enc = tokenizer::cl100k_base();
  // Tokens 9468 and 236 give a truncated four-byte sequence. decode_bytes keeps its three bytes,
  // while decode replaces them with one U+FFFD.
  EXPECT_EQ(enc.decode_bytes(Tokens{9468, 236}), "\xF0\x9F\x8E");
  EXPECT_EQ(enc.decode(Tokens{9468, 236}), "\xEF\xBF\xBD");
}

// The two merge strategies against each other on long pieces, where the heap is used.
TEST(Tokenizer, HeapMergeEqualsScanMerge) {
  const auto& enc = tokenizer::cl100k_base();
  // A rank table over the encoding's own tokens, for calling the merges directly.
  std::string bytes;
  std::string offsets;
  // put appends a value as four little-endian bytes, the same offset layout the embedded
  // vocabulary uses. This gives rank_count + 1 offsets in all, and the last one is the total byte
  // length.
  const auto put = [&offsets](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) offsets += static_cast<char>((v >> s) & 0xFF);
  };
  for (std::uint32_t r = 0; r < enc.rank_count(); ++r) {
    put(static_cast<std::uint32_t>(bytes.size()));
    bytes += enc.decode_bytes(Tokens{r});
  }
  put(static_cast<std::uint32_t>(bytes.size()));
  const tokenizer::detail::RankTable table(bytes.data(), reinterpret_cast<const unsigned char*>(offsets.data()),
                                           static_cast<std::uint32_t>(enc.rank_count()));

  std::mt19937_64 rng(7);
  // Bytes are drawn one at a time from each alphabet, so the multi-byte alphabets yield pieces
  // that may be ill-formed UTF-8. The merge functions take such raw bytes directly.
  const std::string alphabets[] = {"ab", "abcdefghijklmnopqrstuvwxyz", " ", " \t", "e\xCC\x81", "\xE4\xB8\xAD\xE6\x96\x87",
                                   "=-+*", "0123456789abcdef"};
  tokenizer::detail::BpeScratch scratch;
  for (const auto& alphabet : alphabets) {
    for (int round = 0; round < 20; ++round) {
      std::string piece;
      // Pieces are 1 to 600 bytes long. The seed is fixed, so every run builds the same pieces.
      const std::size_t n = 1 + rng() % 600;
      while (piece.size() < n) piece += alphabet[rng() % alphabet.size()];
      Tokens scan, heap;
      tokenizer::detail::merge_by_scan(table, piece, scan, scratch);
      tokenizer::detail::merge_by_heap(table, piece, heap, scratch);
      ASSERT_EQ(scan, heap) << "alphabet '" << alphabet << "' length " << piece.size();
      // Both merges must also cover the piece exactly, so decoding the heap result must give back
      // the original bytes.
      ASSERT_EQ(enc.decode_bytes(heap), piece);
    }
  }
}

// One piece of half a million bytes: a quadratic merge would take minutes; the bound leaves
// room for sanitizer builds on a shared machine.
TEST(Tokenizer, LongRunsStayLinear) {
  const auto& enc = tokenizer::cl100k_base();
  // Each run forms one pattern piece. The spaces match \s++\z, the letters match the letter
  // alternative, the newlines before "x" match \s*[\r\n] after backing off one byte, and the '!'
  // run matches the punctuation alternative.
  const std::string runs[] = {std::string(500'000, ' '), std::string(500'000, 'a'),
                              std::string(500'000, '\n') + "x", std::string(500'000, '!')};
  for (const auto& run : runs) {
    const auto start = std::chrono::steady_clock::now();
    const Tokens tokens = enc.encode(run);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(enc.decode(tokens), run);
    EXPECT_LT(seconds, 30.0) << "run of " << run.size() << " bytes starting '" << run[0] << "'";
  }
}

}  // namespace
