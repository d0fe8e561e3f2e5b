// Differential test: the WordPiece tokenizer against Python tokenizers (tokenizers_peer.py) on
// the model's tokenizer.json, id for id: thousands of seeded texts (prose in many scripts,
// accents, CJK, punctuation, control and format characters, emoji, special-token text, very
// long words, ill-formed UTF-8, texts past the 256-token limit), then every code point once,
// each inside a word, without truncation, and texts of many kilobytes untruncated. One python3 process answers the whole corpus. A
// mismatch names the text's kind and index; VELMARIS_TEST_SEED replaces the seed.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "lib/embedding/test_model.h"
#include "lib/embedding/wordpiece.h"

namespace {

namespace fs = std::filesystem;

// The seed is read as a decimal number; text that strtoull cannot parse yields 0.
const std::uint64_t kSeed = [] {
  const char* text = std::getenv("VELMARIS_TEST_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : std::uint64_t{20261216};
}();
constexpr std::size_t kGenerated = 4000;

// Encodes without checks: the callers pass only code points up to U+10FFFF that are not
// surrogates.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// kind labels failure messages; limit is passed as max_tokens to both tokenizers.
struct Text {
  std::string kind;
  std::string bytes;
  std::uint32_t limit = embedding::kMaxTokens;
};

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // All generated content comes from rng_ through pick, so one seed reproduces the whole corpus.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }
  template <typename T, std::size_t N>
  const T& one(const std::array<T, N>& items) { return items[pick(N)]; }

  char32_t scalar() {
    static constexpr std::array<std::pair<char32_t, char32_t>, 18> kRanges = {{
        {0x0000, 0x001F}, {0x007F, 0x00FF}, {0x0300, 0x036F}, {0x0890, 0x08FF}, {0x0E00, 0x0E7F},
        {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x206F}, {0x2E00, 0x2E7F}, {0x3000, 0x30FF},
        {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0xFE00, 0xFE2F}, {0xFF00, 0xFFFF}, {0x1F300, 0x1FAFF},
        {0x11000, 0x11FFF}, {0xE0000, 0xE007F}, {0x20000, 0x2FA1F},
    }};
    char32_t c;
    // Cases 0 and 1 take any code point or any BMP one; cases 2 and 3, half the draws, pick from
    // the listed ranges.
    switch (pick(4)) {
      case 0: c = static_cast<char32_t>(pick(0x110000)); break;
      case 1: c = static_cast<char32_t>(pick(0x10000)); break;
      default: {
        const auto& [lo, hi] = one(kRanges);
        c = lo + static_cast<char32_t>(pick(hi - lo + 1));
      }
    }
    // Surrogates cannot be encoded in UTF-8 and are replaced by U+FFFD, which the tokenizer drops.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    return c;
  }

 private:
  std::mt19937_64 rng_;
};

constexpr std::array<std::string_view, 48> kWords = {
    "the", "Quick", "BROWN", "fox", "café", "naïve", "Straße", "Ångström", "jalapeño", "Łódź", "Việt", "İstanbul",
    "Œuvre", "Привет", "мир", "Ёлка", "Καλημέρα", "ὀδυσσεύς", "مرحبا", "كِتَابٌ", "שלום", "בְּרֵאשִׁית", "नमस्ते",
    "क्षत्रिय", "你好", "世界", "日本語", "ひらがな", "カタカナ", "ｶﾀｶﾅ", "한국어", "สวัสดี", "ภาษาไทย", "Ⅻ", "ﬁle",
    "①②", "x²", "½", "🎉", "👍🏽", "👨‍👩‍👧", "🇩🇪", "e\u0301", "tokenization", "unaffable", "Neo4j", "C++20",
    "skills",
};
constexpr std::array<std::string_view, 22> kPunct = {
    ".", ",", "!", "?", ";", ":", "'", "\"", "(", ")", "—", "…", "«", "»", "¿", "、", "。", "$", "+", "<=>", "`~", "@#"};
constexpr std::array<std::string_view, 14> kSpecial = {
    "[CLS]", "[SEP]", "[PAD]", "[UNK]", "[MASK]", "[mask]", "[CLS", "CLS]", "[[SEP]]", "[MA SK]", "[SEP][SEP]",
    "[\xe2\x80\x8b" "CLS]", "x[UNK]y", "[ MASK ]"};
// U+200B is not whitespace to the tokenizer, while \x0b is, so both kinds of separator get tested.
constexpr std::array<std::string_view, 12> kSpace = {" ", " ", " ", "  ", "\n", "\t", "\r\n", "\u00a0", "\u3000",
                                                     "\u2009", "\u200b", "\x0b"};

std::vector<Text> generate(std::uint64_t seed) {
  Gen g(seed);
  std::vector<Text> out;
  for (std::size_t i = 0; i < kGenerated; ++i) {
    Text t;
    const std::size_t kind = g.pick(6);
    // "long" texts get 150 to 449 words, "short" 1 to 12, and the other kinds 1 to 60.
    const std::size_t words = kind == 5 ? 150 + g.pick(300) : 1 + g.pick(kind == 0 ? 12 : 60);
    t.kind = std::array<const char*, 6>{"short", "prose", "symbols", "special", "bytes", "long"}[kind];
    for (std::size_t w = 0; w < words; ++w) {
      if (w > 0) t.bytes += g.one(kSpace);
      // "symbols" texts draw only from cases 0 to 2: random code points, punctuation, and words.
      switch (g.pick(kind == 2 ? 3 : 10)) {
        case 0:
          for (std::size_t k = g.pick(4) + 1; k > 0; --k) append_utf8(t.bytes, g.scalar());
          break;
        case 1: t.bytes += g.one(kPunct); break;
        case 2:
          if (kind == 3) {
            t.bytes += g.one(kSpecial);
          } else if (kind == 4) {
            // "bytes" texts insert 1 to 3 bytes from 0x80 to 0xFF, mostly ill-formed UTF-8.
            for (std::size_t k = g.pick(3) + 1; k > 0; --k) t.bytes += static_cast<char>(0x80 + g.pick(0x80));
          } else {
            t.bytes += g.one(kWords);
          }
          break;
        case 3:
          if (g.chance(20)) {
            // Around the 100-character word limit, in letters that the vocabulary splits.
            const std::size_t n = 95 + g.pick(12);
            for (std::size_t k = 0; k < n; ++k) t.bytes += static_cast<char>('a' + g.pick(3));
            break;
          }
          [[fallthrough]];
        default: {
          std::string word(g.one(kWords));
          if (g.chance(15)) word += g.one(kWords);
          if (g.chance(10)) word = std::to_string(g.pick(1000000)) + word;
          t.bytes += word;
          if (g.chance(20)) t.bytes += g.one(kPunct);
        }
      }
    }
    // 5% of texts get a limit from 2 to 41, which tests truncation on short texts.
    if (g.chance(5)) t.limit = static_cast<std::uint32_t>(2 + g.pick(40));
    out.push_back(std::move(t));
  }
  // Texts far past the size the tokenizer reads in one piece, untruncated, so every piece
  // boundary shows: prose, special tokens, combining marks and spaces of every kind.
  for (int i = 0; i < 40; ++i) {
    Text t{"huge", {}, 1u << 20};
    // 16000 to 65999 bytes, always more than the 8192-byte piece size.
    const std::size_t size = 16000 + g.pick(50000);
    while (t.bytes.size() < size) {
      t.bytes += g.one(kSpace);
      switch (g.pick(8)) {
        case 0: t.bytes += g.one(kSpecial); break;
        case 1: append_utf8(t.bytes, g.scalar()); break;
        // Two combining marks given in non-canonical order, which the reordering must fix the same
        // way at every piece boundary.
        case 2: t.bytes += "e\u0301\u0323"; break;
        default: t.bytes += g.one(kWords);
      }
    }
    out.push_back(std::move(t));
  }
  // Every code point once, after a letter so it is inside a word and before one so a split
  // shows; no truncation.
  for (char32_t c = 0; c < 0x110000;) {
    Text t{"sweep", {}, 1u << 20};
    for (int k = 0; k < 256 && c < 0x110000; ++k, ++c) {
      // Surrogates are skipped but still advance c, so each text covers exactly 256 consecutive
      // code points: 0x110000 / 256 gives 4352 sweep texts.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      t.bytes += " q";
      append_utf8(t.bytes, c);
      t.bytes += 'z';
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Little-endian, the byte order both sides of the peer protocol use.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Reads at `at` and advances it; a short answer throws instead of reading past the end.
std::uint32_t get_u32(const std::string& in, std::size_t& at) {
  if (at + 4 > in.size()) throw std::runtime_error("answer too short");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += 4;
  return v;
}

// Returns at most 200 bytes as 400 hex digits, keeping messages bounded. The 4-byte buffer holds 2
// digits and the NUL.
std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (const char c : s.substr(0, 200)) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

TEST(WordPieceDifferential, EqualsTokenizersOnGeneratedCorpus) {
  const char* source = std::getenv("VELMARIS_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "VELMARIS_SOURCE_DIR is not set";
  const fs::path model = embedding::testing::test_model_dir();
  auto tokenizer = embedding::WordPieceTokenizer::from_vocabulary(embedding::testing::read_file(model / "vocab.txt"));
  ASSERT_TRUE(tokenizer.ok()) << "run lib/embedding/fetch-test-model: " << tokenizer.error().message;

  const auto texts = generate(kSeed);
  std::string input;
  // Input layout: the text count, then for each text its limit, its byte length and its bytes, all
  // u32 little-endian.
  put_u32(input, static_cast<std::uint32_t>(texts.size()));
  std::vector<std::vector<std::int32_t>> ours;
  std::size_t truncated = 0;
  for (const auto& t : texts) {
    ours.push_back(tokenizer->encode(t.bytes, t.limit));
    // A text counts as truncated when our output has exactly its limit. The "sweep" and "huge"
    // limits of 1<<20 are never reached.
    truncated += ours.back().size() == t.limit;
    put_u32(input, t.limit);
    put_u32(input, static_cast<std::uint32_t>(t.bytes.size()));
    input += t.bytes;
  }
  embedding::testing::TempDir dir;
  embedding::testing::write_file(dir.path() / "input", input);
  const std::string command = "python3 '" + (fs::path(source) / "lib/embedding/tokenizers_peer.py").string() + "' '" +
                              (model / "tokenizer.json").string() + "' '" + dir.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string answer = embedding::testing::read_file(dir.path() / "answer");

  std::size_t at = 0, mismatches = 0, ids = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The answer mirrors the input order: for each text an id count, then that many ids.
    std::vector<std::int32_t> theirs(get_u32(answer, at));
    for (auto& id : theirs) id = static_cast<std::int32_t>(get_u32(answer, at));
    ids += theirs.size();
    // Every mismatch is counted, but only the first 10 are reported.
    if (theirs != ours[i] && ++mismatches <= 10) {
      std::size_t k = 0;
      while (k < theirs.size() && k < ours[i].size() && theirs[k] == ours[i][k]) ++k;
      ADD_FAILURE() << texts[i].kind << " text " << i << ": first difference at id " << k << " (theirs "
                    << (k < theirs.size() ? theirs[k] : -1) << ", ours " << (k < ours[i].size() ? ours[i][k] : -1)
                    << "); text " << hex(texts[i].bytes);
    }
  }
  // Ensures the answer was consumed exactly, with no texts missing or extra.
  EXPECT_EQ(at, answer.size()) << "answer has trailing bytes";
  EXPECT_EQ(mismatches, 0u) << "of " << texts.size() << " texts";
  EXPECT_GT(truncated, 300u) << "too few texts reach the limit to test truncation";
  std::printf("compared %zu texts (%zu at their limit), %zu ids\n", texts.size(), truncated, ids);
}

}  // namespace
