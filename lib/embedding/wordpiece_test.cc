// Unit tests of the WordPiece tokenizer on the real all-MiniLM-L6-v2 vocabulary. Expected ids
// were taken from Python tokenizers 0.23.3 (tokenizer.json of the model, truncation at 256, no
// padding) by hand; the differential test checks the same on thousands of generated texts.
#include "lib/embedding/wordpiece.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/embedding/test_model.h"

namespace {

using Ids = std::vector<std::int32_t>;
using embedding::WordPieceTokenizer;

// Builds the tokenizer on the first call and hands every test the same object. The pointer is
// never deleted, so it stays valid until the process exits. When the vocabulary cannot be loaded,
// the failure is recorded and a vocabulary of only the five special tokens is used instead.
// tokenizer() then still returns an object, and each test fails on its expected ids.
const WordPieceTokenizer& tokenizer() {
  static const WordPieceTokenizer* t = [] {
    const auto vocab = embedding::testing::read_file(embedding::testing::test_model_dir() / "vocab.txt");
    auto r = WordPieceTokenizer::from_vocabulary(vocab);
    if (!r.ok()) {
      ADD_FAILURE() << "vocab.txt of the test model (run lib/embedding/fetch-test-model): " << r.error().message;
      r = WordPieceTokenizer::from_vocabulary("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n");
    }
    return new WordPieceTokenizer(std::move(r).value());
  }();
  return *t;
}

// One row of the reference table: a label printed when the row fails, the input text, and the full
// id sequence expected from encode. Every row opens with 101 and closes with 102.
struct Case {
  const char* name;
  std::string text;
  Ids ids;
};

TEST(WordPiece, EncodesLikeTheReference) {
  const Case cases[] = {
      {"empty", "", {101, 102}},
      {"whitespace only", " \t\r\n ", {101, 102}},
      {"words and punctuation", "Hello, World! Don't stop.", {101, 7592, 1010, 2088, 999, 2123, 1005, 1056, 2644, 1012, 102}},
      {"accents stripped", "Café naïve Ångström façade", {101, 7668, 15743, 17076, 15687, 8508, 102}},
      {"dotted capital I and Kelvin sign", "İstanbul \u212A", {101, 9960, 1047, 102}},
      {"greek with tonos and final sigma", "Καλημέρα κόσμος",
       {101, 1164, 14608, 29727, 24824, 29728, 29723, 29732, 14608, 1164, 29730, 29733, 29728, 15297, 102}},
      {"CJK ideographs spaced, kana not", "東京は日本の首都です",
       {101, 1879, 1755, 1672, 1864, 1876, 1671, 100, 1961, 1665, 30184, 102}},
      {"CJK compatibility ideographs spaced, then decomposed", "\uf900\uf901", {101, 100, 100, 102}},
      {"hangul decomposed into jamo", "안녕하세요",
       {101, 1463, 30006, 30021, 29992, 30010, 30025, 30005, 30006, 29997, 30009, 29999, 30013, 102}},
      {"controls dropped without breaking the word", std::string("ab\0c\x07" "d\x1b" "e\x7f" "f\x0bg", 12),
       {101, 5925, 3207, 2546, 2290, 102}},
      {"zero-width space and soft hyphen dropped", "co\u200bop\u00aderate", {101, 17654, 102}},
      {"no-break and ideographic spaces split", "a\u00a0b\u3000c", {101, 1037, 1038, 1039, 102}},
      {"emoji unknown, ascii symbols split", "I \u2764\ufe0f \U0001F389 $5+3=8 ~x^y",
       {101, 1045, 100, 100, 1002, 1019, 1009, 1017, 1027, 1022, 1066, 1060, 1034, 1061, 102}},
      {"unicode punctuation split", "\u00bfQu\u00e9? \u00abs\u00ed\u00bb \u2014 end\u2026",
       {101, 1094, 10861, 1029, 1077, 9033, 1090, 1517, 2203, 1529, 102}},
      {"word pieces", "unaffable tokenization", {101, 14477, 20961, 3468, 19204, 3989, 102}},
      {"100-character word in pieces", std::string(100, 'a'),
       [] {
         // 100 'a' characters come out as 51 pieces between the bounding ids: one leading piece,
         // 48 repeats of one continuation piece, and one final piece. At 101 characters the next
         // row shows the whole word turning into a single 100.
         Ids ids{101, 13360};
         ids.insert(ids.end(), 48, 11057);
         ids.insert(ids.end(), {2050, 102});
         return ids;
       }()},
      {"101-character word is unknown", std::string(101, 'a'), {101, 100, 102}},
      {"one unknown piece makes the whole word unknown", "abc\u2603def", {101, 100, 102}},
      {"special tokens written exactly", "a [MASK] b[SEP]c [mask] [CLS",
       {101, 1037, 103, 1038, 102, 1039, 1031, 7308, 1033, 1031, 18856, 2015, 102}},
      {"ill-formed UTF-8 dropped", "caf\xc3 \xff\xfeok \xed\xa0\x80x \xf0\x9f\x98", {101, 24689, 7929, 1060, 102}},
      // Where the reference's Unicode tables are older than utf8proc's (unicode_exceptions.h).
      {"format character the reference keeps", "a\u0890b", {101, 100, 102}},
      {"nonspacing mark the reference keeps", "a\u0898b", {101, 100, 102}},
      {"punctuation the reference does not split", "a\u2e43b", {101, 100, 102}},
  };
  // Each row is checked on its own under its label, so one mismatch does not hide the others.
  // encode is called here without a limit argument.
  for (const auto& c : cases) EXPECT_EQ(tokenizer().encode(c.text), c.ids) << c.name;
}

TEST(WordPiece, TruncatesToTheLimitKeepingSep) {
  // 300 copies of "word " give 300 word ids, more than the 256 allowed. Position 0 holds the
  // opening id, positions 1 to 254 hold 254 of the words, and position 255 is the closing id,
  // which survives the cut.
  std::string words;
  for (int i = 0; i < 300; ++i) words += "word ";
  const Ids ids = tokenizer().encode(words);
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), 101);
  EXPECT_EQ(ids[254], 2773);
  EXPECT_EQ(ids.back(), 102);

  // A word's pieces are cut mid-word, and a special token past the limit is left out.
  EXPECT_EQ(tokenizer().encode("unaffable", 4), (Ids{101, 14477, 20961, 102}));
  // With a limit of 4 only two word ids fit between the bounding ids, so "a" and "b" stay and
  // [MASK] is dropped.
  EXPECT_EQ(tokenizer().encode("a b [MASK]", 4), (Ids{101, 1037, 1038, 102}));
  // A limit of 0 still yields both bounding ids, so they are kept even when the limit is smaller
  // than their count.
  EXPECT_EQ(tokenizer().encode("a b c", 0), (Ids{101, 102}));
}

TEST(WordPiece, LongInputCostsOnlyWhatTheLimitReaches) {
  // A megabyte in one word is one [UNK]; a megabyte of words is cut at the limit, and costs a
  // small part of what normalizing all of it would.
  EXPECT_EQ(tokenizer().encode(std::string(1 << 20, 'x')), (Ids{101, 100, 102}));
  // "Ångström café " is repeated until the text reaches 1 << 20 bytes.
  std::string text;
  while (text.size() < (1u << 20)) text += "Ångström café ";
  using clock = std::chrono::steady_clock;
  // The first interval times encode, which may stop at the limit. The second times decoding and
  // normalizing the whole text.
  const auto t0 = clock::now();
  const Ids ids = tokenizer().encode(text);
  const auto t1 = clock::now();
  const auto all = embedding::detail::normalize(embedding::detail::decode_utf8(text));
  const auto t2 = clock::now();
  EXPECT_EQ(ids.size(), 256u);
  // The normalized text holds more than 1 << 19 elements, so the second interval covers a large
  // amount of work and the comparison means something.
  EXPECT_GT(all.size(), 1u << 19);
  // Encoding must take under a quarter of the full normalization time. A tokenizer that normalized
  // all of the input before cutting at 256 ids would fail here.
  EXPECT_LT((t1 - t0) * 4, t2 - t1) << "encoding normalizes far more than the limit needs";
}

TEST(WordPiece, RefusesABrokenVocabulary) {
  const auto repeated = WordPieceTokenizer::from_vocabulary("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nx\nx\n");
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message, "vocab.txt: line 7 repeats the token \"x\"");
  // Without [UNK] the vocabulary is refused with ErrorKind::mismatch and a message naming the
  // missing token.
  const auto no_unk = WordPieceTokenizer::from_vocabulary("[PAD]\n[CLS]\n[SEP]\n[MASK]\n");
  ASSERT_FALSE(no_unk.ok());
  EXPECT_EQ(no_unk.error().kind, embedding::ErrorKind::mismatch);
  EXPECT_EQ(no_unk.error().message, "vocab.txt: the token [UNK] is missing");

  // Windows line ends are not part of the tokens; "##" pieces continue a word.
  const auto crlf = WordPieceTokenizer::from_vocabulary("[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n[MASK]\r\nab\r\n##c\r\n");
  ASSERT_TRUE(crlf.ok());
  // Ids are zero-based line indexes, with the \r removed: [CLS] is 2, "ab" is 5, "##c" is 6 and
  // [SEP] is 3. So "abc" splits into 5 and 6. The lone "c" has only "##c", which can only continue
  // a word, so it becomes [UNK], which is 1.
  EXPECT_EQ(crlf->encode("abc c"), (Ids{2, 5, 6, 1, 3}));
}

}  // namespace
