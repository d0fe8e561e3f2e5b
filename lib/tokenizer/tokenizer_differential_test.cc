// Differential test: the encoder against Python tiktoken (`encode(text, disallowed_special=())`
// and `decode`) on a seeded corpus of several megabytes, token for token, and truncation
// against `enc.decode(tokens[:n])`. One python3 process answers the whole corpus. A mismatch
// names the document's kind and index; VELMARIS_TEST_SEED replaces the seed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/testing/testing.h"
#include "lib/tokenizer/corpus.h"
#include "lib/tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using tokenizer::testing::get_bytes;
using tokenizer::testing::get_u32;
using tokenizer::testing::put_u32;

// VELMARIS_TEST_SEED is parsed as a decimal number. If it is unset or empty, the fixed default
// seed is used. Text with no leading digits parses as 0. The same seed drives both the corpus and
// the probes, so a failure can be reproduced.
const std::uint64_t kSeed = [] {
  const char* text = std::getenv("VELMARIS_TEST_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : std::uint64_t{20260515};
}();
// This minimum size is checked against the generated corpus after encoding.
constexpr std::size_t kCorpusBytes = 6'000'000;

// cuts are token limits passed to truncate_to_tokens. slices are half-open [begin, end) ranges of
// token indices to decode.
struct Probe {
  std::vector<std::uint32_t> cuts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slices;
};

// Where to cut: both ends, just inside them, and random places; slices are short, so they
// often start or end inside a character.
Probe probes_for(std::size_t token_count, std::mt19937_64& rng) {
  Probe p;
  const auto n = static_cast<std::uint32_t>(token_count);
  // n + 3 exceeds the token count, to test limits larger than the text. For n = 0 the list is {0,
  // 1, 2, 0, 0, 0, 3}. Duplicate cuts are allowed.
  p.cuts = {0, 1, 2, n / 2, n > 0 ? n - 1 : 0, n, n + 3};
  for (int i = 0; i < 4; ++i) p.cuts.push_back(static_cast<std::uint32_t>(rng() % (n + 1)));
  // Slices are made only when there are tokens. begin is in [0, n - 1] and end is 1 to 4 past
  // begin, capped at n. For example, n = 5, begin = 4 and an offset of 3 give [4, 5). A slice is
  // never empty.
  for (int i = 0; i < 6 && n > 0; ++i) {
    const auto begin = static_cast<std::uint32_t>(rng() % n);
    const auto end = std::min<std::uint32_t>(n, begin + 1 + static_cast<std::uint32_t>(rng() % 4));
    p.slices.emplace_back(begin, end);
  }
  return p;
}

// Each byte is printed as two lowercase hex digits. buf holds the two digits and the terminating
// NUL.
std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (const char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

using vtest::TempDir;

// The input file is framed in this order: the document count, then for each document its length,
// its text, the cut count, the cuts, the slice count and the slice pairs. The answer is read back
// per document as a token count, the tokens, and one byte string per cut and then per slice, in
// the same order.
TEST(TokenizerDifferential, EqualsTiktokenOnGeneratedCorpus) {
  const char* source = std::getenv("VELMARIS_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "VELMARIS_SOURCE_DIR is not set";
  const auto& enc = tokenizer::cl100k_base();
  const auto docs = tokenizer::testing::generate_corpus(kSeed, kCorpusBytes);

  std::size_t total = 0;
  std::mt19937_64 rng(kSeed);
  std::vector<std::vector<std::uint32_t>> ours;
  std::vector<Probe> probes;
  std::string input;
  put_u32(input, static_cast<std::uint32_t>(docs.size()));
  for (const auto& d : docs) {
    total += d.text.size();
    ours.push_back(enc.encode(d.text));
    probes.push_back(probes_for(ours.back().size(), rng));
    put_u32(input, static_cast<std::uint32_t>(d.text.size()));
    input += d.text;
    put_u32(input, static_cast<std::uint32_t>(probes.back().cuts.size()));
    for (const auto c : probes.back().cuts) put_u32(input, c);
    put_u32(input, static_cast<std::uint32_t>(probes.back().slices.size()));
    for (const auto& [b, e] : probes.back().slices) {
      put_u32(input, b);
      put_u32(input, e);
    }
  }
  ASSERT_GE(total, kCorpusBytes);

  TempDir dir;
  // The vocabulary is written from the encoding under test, so tiktoken ranks with exactly the
  // same table.
  tokenizer::testing::write_tiktoken_file(enc, dir.path() / "cl100k_base.tiktoken");
  tokenizer::testing::write_file(dir.path() / "input", input);
  const std::string command = "python3 '" + (fs::path(source) / "lib/tokenizer/tiktoken_peer.py").string() +
                              "' differential '" + dir.path().string() + "'";
  // std::system returns 0 only when the peer exits successfully. Any other result stops the test
  // before the answer file is read.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string answer = tokenizer::testing::read_file(dir.path() / "answer");

  std::size_t at = 0, token_mismatches = 0, cut_mismatches = 0, tokens_compared = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto& d = docs[i];
    const std::uint32_t n = get_u32(answer, at);
    std::vector<std::uint32_t> theirs(n);
    for (auto& t : theirs) t = get_u32(answer, at);
    tokens_compared += n;
    // Only the first ten mismatching documents are reported. The reported context runs from three
    // tokens before the first difference to six after it, in tiktoken's tokens. For example, k =
    // 10 shows tokens 7 to 15.
    if (theirs != ours[i]) {
      if (++token_mismatches <= 10) {
        const auto diff = std::mismatch(theirs.begin(), theirs.end(), ours[i].begin(), ours[i].end());
        const auto k = static_cast<std::size_t>(diff.first - theirs.begin());
        const auto from = k >= 3 ? k - 3 : 0;
        const std::vector<std::uint32_t> context(theirs.begin() + static_cast<std::ptrdiff_t>(from),
                                                 theirs.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, k + 6)));
        ADD_FAILURE() << d.kind << " document " << i << ": first difference at token " << k << " of " << n
                      << " (ours " << ours[i].size() << "); tiktoken's bytes there: " << hex(enc.decode_bytes(context));
      }
    }
    // Cuts and slices are compared only when the tokens agree, because otherwise every probe would
    // repeat the same failure.
    const bool compare = theirs == ours[i];
    for (const auto c : probes[i].cuts) {
      // The expected bytes are read before the skip, so `at` stays aligned with the answer even
      // for documents that are not compared.
      const std::string expected = get_bytes(answer, at);
      if (!compare) continue;
      const std::string actual = tokenizer::truncate_to_tokens(d.text, c);
      if (actual != expected && ++cut_mismatches <= 10) {
        ADD_FAILURE() << d.kind << " document " << i << ": cut at " << c << " gives " << hex(actual)
                      << ", tiktoken " << hex(expected);
      }
    }
    for (const auto& [b, e] : probes[i].slices) {
      const std::string expected = get_bytes(answer, at);
      if (!compare) continue;
      // Slice bounds index our own tokens, which equal tiktoken's whenever this line is reached.
      const std::vector<std::uint32_t> slice(ours[i].begin() + b, ours[i].begin() + e);
      const std::string actual = enc.decode(slice);
      if (actual != expected && ++cut_mismatches <= 10) {
        ADD_FAILURE() << d.kind << " document " << i << ": decode of tokens [" << b << ", " << e << ") gives "
                      << hex(actual) << ", tiktoken " << hex(expected);
      }
    }
  }
  // Every answer byte must be consumed. Extra or missing records mean the two sides framed the
  // answer differently.
  EXPECT_EQ(at, answer.size()) << "answer has trailing bytes";
  EXPECT_EQ(token_mismatches, 0u) << "of " << docs.size() << " documents";
  EXPECT_EQ(cut_mismatches, 0u);
  std::printf("compared %zu documents, %zu bytes, %zu tokens\n", docs.size(), total, tokens_compared);
}

}  // namespace
