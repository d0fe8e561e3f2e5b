/*
 * Produces a reproducible corpus of labelled test documents from one seed. It also provides
 * helpers that write a tiktoken-style rank file, read and write files, and handle little-endian,
 * length-prefixed answers. Every generator draws from one shared Gen, whose mt19937_64 sequence is
 * fixed by the standard. The same seed and min_bytes therefore give the same documents as long as
 * the order of draws stays the same. generate_corpus runs each kind until it has its share of
 * bytes, then appends a sweep over code points and one over the added letters and numbers, neither
 * of which uses randomness.
 */
#include "lib/tokenizer/corpus.h"

#include "lib/json/unicode.h"

#include "lib/tokenizer/unicode_additions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tokenizer::testing {
namespace {

using json::detail::append_utf8;


class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Modulo draw in [0, n); n must be non-zero. Changing this formula changes every generated
  // corpus.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  // Inclusive on both ends, so between(3, 18) yields one of 16 values.
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + pick(hi - lo + 1); }
  // chance(10) is true for draws 0 to 9, one time in ten.
  bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }
  template <typename T, std::size_t N>
  const T& one(const std::array<T, N>& items) { return items[pick(N)]; }
  // Appends a code point from [lo, hi] as UTF-8; surrogates are not filtered here, and the callers
  // pass ranges outside them.
  void cp(std::string& out, char32_t lo, char32_t hi) { append_utf8(out, lo + static_cast<char32_t>(pick(hi - lo + 1))); }

  // Any Unicode scalar value, weighted towards the interesting parts.
  char32_t scalar() {
    static constexpr std::array<std::pair<char32_t, char32_t>, 20> kMarks = {{
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x064B, 0x065F}, {0x0900, 0x0903},
        {0x093A, 0x094F}, {0x0E31, 0x0E3A}, {0x1AB0, 0x1ACE}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0},
        {0xFE20, 0xFE2F}, {0xFE00, 0xFE0F}, {0x200B, 0x200F}, {0x2060, 0x2064}, {0x0000, 0x001F},
        {0x007F, 0x00A0}, {0xFFF9, 0xFFFF}, {0x1F1E6, 0x1F1FF}, {0xE0000, 0xE007F}, {0x2000, 0x202F},
    }};
    char32_t c;
    // Ten equal cases: 3 in 10 anywhere below 0x110000, 3 in 10 in the BMP, 2 in 10 in one of the
    // kMarks ranges, 1 in 10 printable ASCII (0x20 + pick(0x60) spans 0x20 to 0x7F), and 1 in 10
    // from kOdd.
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: c = static_cast<char32_t>(pick(0x110000)); break;
      case 3:
      case 4:
      case 5: c = static_cast<char32_t>(pick(0x10000)); break;
      case 6:
      case 7: {
        const auto& [lo, hi] = one(kMarks);
        c = lo + static_cast<char32_t>(pick(hi - lo + 1));
        break;
      }
      case 8: c = static_cast<char32_t>(0x20 + pick(0x60)); break;
      default: {
        static constexpr std::array<char32_t, 16> kOdd = {0x0085, 0x00A0, 0x1680, 0x2028, 0x2029, 0x3000, 0xFEFF,
                                                         0xFFFD, 0xFFFE, 0x10FFFF, 0x017F, 0x212A, 0x0027, 0x000D,
                                                         0x000A, 0x000B};
        c = one(kOdd);
      }
    }
    // Maps a surrogate onto 0xFFEE-0xFFFD by its low four bits, so 0xD805 becomes 0xFFF8.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD - (c & 0xF);  // UTF-8 cannot hold surrogates
    return c;
  }

 private:
  std::mt19937_64 rng_;
};

// Prose: words of one script with its own punctuation and spacing.
struct Script {
  // Used as the kind label of the script's documents.
  const char* name;
  std::vector<std::string_view> words;
  std::string_view separator;  // between words ("" for scripts written without spaces)
  // Punctuation added after words and at each sentence end; it must be non-empty because prose
  // picks from it.
  std::vector<std::string_view> stops;
};

// Built once, on the first call. generate_corpus keeps references into it, which stay valid
// because the vector is static.
const std::vector<Script>& scripts() {
  static const std::vector<Script> kScripts = {
      {"latin", {"café", "naïve", "über", "Straße", "façade", "jalapeño", "señor", "Ångström", "crème", "brûlée", "déjà",
                 "vu", "Łódź", "żółć", "Việt", "Nam", "tiếng", "coöperate", "the", "and", "of", "Zürich", "Øresund",
                 "İstanbul", "ĳssel", "Œuvre", "æther", "fjörður", "Ðor", "quick", "brown", "fox", "Ærø", "ça", "où"},
       " ", {".", ",", ";", "!", "?", " —", "…", ":", "¿", "«", "»"}},
      {"cyrillic", {"Привет", "мир", "съешь", "ещё", "этих", "мягких", "французских", "булок", "Україна", "їжак",
                    "ґанок", "Ёлка", "Щука", "объявление", "Београд", "Љубав", "ЖЖ", "да", "нет", "и"},
       " ", {".", ",", "!", "?", " —", ":", "«", "»"}},
      {"greek", {"Καλημέρα", "κόσμε", "ξεσκεπάζω", "ψυχοφθόρα", "βδελυγμία", "Ἀθῆναι", "ἡ", "καί", "ΑΛΦΑ", "ωμέγα",
                 "ΐ", "ΰ", "ς", "λόγος", "φιλοσοφία"},
       " ", {".", ",", ";", "·", "!"}},
      {"arabic", {"مرحبا", "بالعالم", "اللغة", "العربية", "كِتَابٌ", "مُحَمَّد", "في", "من", "إلى", "على", "السلام",
                  "عليكم", "٢٠٢٤", "ﷺ", "ﻻ"},
       " ", {".", "،", "؟", "!", "؛"}},
      {"hebrew", {"שלום", "עולם", "עִבְרִית", "בְּרֵאשִׁית", "אָמֵן", "ירושלים", "של", "את", "ישראל", "ספר", "ﬠ", "ﭏ"},
       " ", {".", ",", "!", "?", "׃", "״"}},
      {"devanagari", {"नमस्ते", "दुनिया", "हिन्दी", "भाषा", "संस्कृतम्", "क्षत्रिय", "ज्ञान", "श्री", "है", "और", "में",
                      "ॐ", "मराठी", "नेपाली", "१२३"},
       " ", {"।", "॥", ",", "?"}},
      {"cjk", {"你好", "世界", "中文", "汉字", "漢字", "日本語", "東京", "ひらがな", "カタカナ", "ｶﾀｶﾅ", "한국어", "안녕하세요",
               "서울", "㐀", "𠀀", "𪜀", "〇", "々", "ー", "の", "は", "を", "です"},
       "", {"。", "、", "！", "？", "「", "」", "（", "）", "・", "…", "，"}},
      {"thai", {"สวัสดี", "ชาวโลก", "ภาษาไทย", "กรุงเทพมหานคร", "ประเทศ", "ไทย", "ครับ", "ค่ะ", "น้ำ", "ใจ", "๑๒๓", "ฯ"},
       "", {" ", "ๆ", "฿", "。"}},
  };
  return kScripts;
}

std::string prose(Gen& g, const Script& s, std::size_t size) {
  std::string out;
  // Stops only once the size is reached, so the output may exceed size by up to one sentence; size
  // 0 gives an empty string.
  while (out.size() < size) {
    // Each sentence has 3 to 18 words. Per word, there is a 4% chance of a double space instead of
    // the separator, 5% of a number glued before the word, 10% of a stop after it and 3% of an
    // ASCII parenthetical.
    const std::size_t n = g.between(3, 18);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view w = s.words[g.pick(s.words.size())];
      if (i > 0) out += g.chance(4) ? "  " : s.separator;
      if (g.chance(5)) out += std::to_string(g.pick(100000));
      out += w;
      if (g.chance(10)) out += s.stops[g.pick(s.stops.size())];
      if (g.chance(3)) out += " (latin words)";
    }
    out += s.stops[g.pick(s.stops.size())];
    // At a sentence end there is a 15% chance of a blank line, otherwise 10% of a newline,
    // otherwise a space.
    out += g.chance(15) ? "\n\n" : g.chance(10) ? "\n" : " ";
  }
  return out;
}

std::string identifier(Gen& g) {
  static constexpr std::array<std::string_view, 16> kParts = {"get", "set", "user", "Name", "id", "count", "node",
                                                              "skill", "index", "max", "tmp", "value", "Http",
                                                              "Request", "buf", "x"};
  std::string s;
  // One to three parts; each part after the first is joined by "_" 40% of the time, and 20% of
  // identifiers get a numeric suffix below 100.
  const std::size_t n = g.between(1, 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && g.chance(40)) s += '_';
    s += kParts[g.pick(kParts.size())];
  }
  if (g.chance(20)) s += std::to_string(g.pick(100));
  return s;
}

std::string source_code(Gen& g, std::size_t size) {
  static constexpr std::array<std::string_view, 5> kIndent = {"    ", "\t", "  ", "        ", "\t\t"};
  std::string out;
  // One newline style is chosen per document. The block comment in case 7 keeps its own "\n"
  // lines, so a "\r\n" document mixes both styles.
  const std::string_view newline = g.chance(15) ? "\r\n" : "\n";
  while (out.size() < size) {
    const std::string_view indent = kIndent[g.pick(kIndent.size())];
    // Ten equally likely kinds of line in several languages' syntax, each ended by the chosen
    // newline and, 10% of the time, by a blank line.
    switch (g.pick(10)) {
      case 0:
        out += "def " + identifier(g) + "(self, " + identifier(g) + ": int = " + std::to_string(g.pick(1000)) + ") -> str:";
        out += newline;
        out += std::string(indent) + "\"\"\"Return the thing's value.\"\"\"";
        out += newline;
        out += std::string(indent) + "return f\"{self." + identifier(g) + "!r:>10}\"";
        break;
      case 1:
        out += "for (std::size_t i = 0; i < " + identifier(g) + ".size(); ++i) {";
        out += newline;
        out += std::string(indent) + identifier(g) + "[i] += " + std::to_string(g.pick(1 << 20)) + "u;  // café ∑";
        out += newline;
        out += "}";
        break;
      case 2:
        out += "const " + identifier(g) + " = async (" + identifier(g) + ") => { await fetch(`/api/${id}`); };";
        break;
      case 3:
        out += "MATCH (s:Skill {name: $name})-[:REQUIRES]->(t) WHERE s.score >= 0.75 RETURN t.name AS name, "
               "count(*) AS n ORDER BY n DESC LIMIT 25";
        break;
      case 4:
        out += "if [ -z \"${" + identifier(g) + ":-}\" ]; then echo 'missing' >&2; exit 1; fi";
        break;
      case 5: out += "# TODO(" + identifier(g) + "): don't     forget\t\tthis"; break;
      case 6:
        out += std::string(indent) + "x = [0x" + std::to_string(g.pick(99999)) + ", 1e-9, 3.14159, -42, 0b1011]";
        break;
      case 7: out += "    /* multi\n     * line\n     */"; break;
      case 8: out += std::string(indent) + "return a->b && !c || d != e ? f : g; // ==> <=> ::"; break;
      default: out += "<div class=\"x\">&nbsp;&lt;tag&gt;</div>"; break;
    }
    out += newline;
    if (g.chance(10)) out += newline;
  }
  return out;
}

std::string json_escape(std::string_view s, bool ensure_ascii) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x80 && ensure_ascii) {
      // Decode one character and write it as \uXXXX (a surrogate pair above the BMP).
      char32_t cp = 0;
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += len - 1;
      // Large enough for two six-character escapes and the terminator.
      char buf[16];
      if (cp >= 0x10000) {
        cp -= 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (cp >> 10)),
                      static_cast<unsigned>(0xDC00 + (cp & 0x3FF)));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      }
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_results(Gen& g, std::size_t size) {
  // Chosen per document: half escape non-ASCII, and 30% are indented with newlines and two-space
  // steps, while the rest stay on one line with ", " separators.
  const bool ensure_ascii = g.chance(50);
  const bool indent = g.chance(30);
  const std::string nl = indent ? "\n" : "";
  const std::string sp = indent ? "  " : "";
  std::string out = "[" + nl;
  bool first = true;
  while (out.size() < size) {
    if (!first) out += "," + (indent ? nl : std::string(" "));
    first = false;
    const Script& s = scripts()[g.pick(scripts().size())];
    std::string name(s.words[g.pick(s.words.size())]);
    out += sp + "{" + nl;
    out += sp + sp + "\"s.name\": " + json_escape(name, ensure_ascii) + "," + (indent ? nl : " ");
    // std::to_string prints pick(1000000) / 1000.0 with six decimals, such as 123.456000.
    out += sp + sp + "\"s.score\": " + std::to_string(g.pick(1000000) / 1000.0) + "," + (indent ? nl : " ");
    out += sp + sp + "\"count(*)\": " + std::to_string(g.pick(100000)) + "," + (indent ? nl : " ");
    out += sp + sp + "\"tags\": [";
    for (std::size_t i = 0, n = g.pick(5); i < n; ++i) {
      if (i > 0) out += ", ";
      out += json_escape(s.words[g.pick(s.words.size())], ensure_ascii);
    }
    out += "]," + (indent ? nl : std::string(" "));
    // Every object also carries a nested array whose string looks like a special token, so that
    // text is tested inside JSON.
    out += sp + sp + "\"ok\": " + std::string(g.chance(50) ? "true" : "false") + ", \"none\": null, \"nested\": {\"a\": [1, "
           "2.5, -3e+20, \"<|endoftext|>\"]}" + nl;
    out += sp + "}";
  }
  return out + nl + "]";
}

std::string whitespace(Gen& g, std::size_t size) {
  // Spacing units of one or more bytes, both ASCII and multi-byte, alone and in combinations.
  static constexpr std::array<std::string_view, 22> kSpaces = {
      " ", "  ", "\t", "\n", "\r\n", "\r", "\v", "\f", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xC2\x85", "\xE2\x80\x8B", "\xE1\x9A\x80", "\xE2\x80\x83", " \n", "\n ", "\t\n\t", "\n\n\n", " \r\n ", "\xEF\xBB\xBF"};
  static constexpr std::array<std::string_view, 8> kWords = {"word", "x", "!", "42", "é", "中", ".", "'s"};
  std::string out;
  // Half of the documents open with whitespace.
  if (g.chance(50)) out += kSpaces[g.pick(kSpaces.size())];
  while (out.size() < size) {
    const std::size_t n = g.between(1, 6);
    for (std::size_t i = 0; i < n; ++i) out += kSpaces[g.pick(kSpaces.size())];
    // There is a 5% chance of a run of 10 to 5000 copies of one ASCII space, tab or newline, and a
    // 3% chance of a run of 10 to 2000 mixed units.
    if (g.chance(5)) out += std::string(g.between(10, 5000), " \t\n"[g.pick(3)]);
    if (g.chance(3)) {
      for (std::size_t i = 0, m = g.between(10, 2000); i < m; ++i) out += kSpaces[g.pick(kSpaces.size())];
    }
    // A short word closes each group of whitespace.
    out += kWords[g.pick(kWords.size())];
  }
  if (g.chance(60)) {  // trailing whitespace: the branch that takes all of it at the end
    for (std::size_t i = 0, n = g.between(1, 30); i < n; ++i) out += kSpaces[g.pick(kSpaces.size())];
  }
  return out;
}

std::string emoji(Gen& g, std::size_t size) {
  static constexpr std::array<std::string_view, 20> kEmoji = {
      "😀", "🎉", "👍🏽", "👩‍👩‍👧‍👦", "🏳️‍🌈", "🇫🇷", "🇯🇵", "1️⃣", "❤️", "🫠", "🧑🏿‍🚀", "☕", "✨", "🐍", "🦀",
      "𝐀𝐁𝐂", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "𝄞", "𐌰𐌱𐌲", "𒀀𒀁"};
  std::string out;
  while (out.size() < size) {
    // Six equal cases: four draw a random code point from a supplementary range, and two pick a
    // listed sequence.
    switch (g.pick(6)) {
      case 0: g.cp(out, 0x1F300, 0x1FAFF); break;
      case 1: g.cp(out, 0x20000, 0x2A6DF); break;  // CJK extension B
      case 2: g.cp(out, 0x1D400, 0x1D7FF); break;  // mathematical letters and digits
      case 3: g.cp(out, 0x10000, 0x1FFFF); break;
      default: out += kEmoji[g.pick(kEmoji.size())];
    }
    if (g.chance(30)) out += g.chance(50) ? " " : "text";
    if (g.chance(5)) out += "\n";
  }
  return out;
}

std::string digits(Gen& g, std::size_t size) {
  static constexpr std::array<std::string_view, 12> kSeparators = {" ", ",", ".", "-", "", "\n", "/", ":", "e", "x", "_", "'"};
  std::string out;
  while (out.size() < size) {
    // Groups of 1 to 40 digits. Three of the eight cases use non-ASCII decimal ranges, one adds a
    // single numeric symbol, and the other four use ASCII digits.
    const std::size_t n = g.between(1, 40);
    switch (g.pick(8)) {
      case 0: for (std::size_t i = 0; i < n; ++i) g.cp(out, 0x0660, 0x0669); break;  // Arabic-Indic
      case 1: for (std::size_t i = 0; i < n; ++i) g.cp(out, 0x0966, 0x096F); break;  // Devanagari
      case 2: for (std::size_t i = 0; i < n; ++i) g.cp(out, 0xFF10, 0xFF19); break;  // full-width
      case 3: out += g.one(std::array<std::string_view, 8>{"²", "³", "½", "Ⅻ", "①", "𝟎𝟏", "〇", "¼"}); break;
      default: for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + g.pick(10));
    }
    if (g.chance(10)) out += "abc";
    // The empty separator lets adjacent groups, even from different digit ranges, run together.
    out += kSeparators[g.pick(kSeparators.size())];
  }
  return out;
}

std::string contractions(Gen& g, std::size_t size) {
  static constexpr std::array<std::string_view, 14> kTails = {"s", "t", "re", "ve", "m", "ll", "d", "x", "", "ſ", "st", "dd", "llama", "ver"};
  static constexpr std::array<std::string_view, 10> kWords = {"it", "DON", "we", "They", "I", "you", "O", "rock", "n", "ROLL"};
  // The ASCII apostrophe has weight three of six.
  static constexpr std::array<std::string_view, 6> kQuotes = {"'", "'", "'", "’", "''", "\""};
  std::string out;
  while (out.size() < size) {
    // 20% of quotes come with no word before them.
    if (!g.chance(20)) out += kWords[g.pick(kWords.size())];
    out += kQuotes[g.pick(kQuotes.size())];
    std::string tail(kTails[g.pick(kTails.size())]);
    // Each ASCII lower-case letter of the tail is upper-cased with a 40% chance, so "ll" can
    // become "lL".
    for (char& c : tail) {
      if (c >= 'a' && c <= 'z' && g.chance(40)) c = static_cast<char>(c - 'a' + 'A');
    }
    out += tail;
    out += g.one(std::array<std::string_view, 6>{" ", " ", ", ", "\n", "", "  "});
  }
  return out;
}

std::string special_looking(Gen& g, std::size_t size) {
  // Exact special-token spellings are mixed with partial, empty, differently cased and spaced
  // ones, and with two in a row.
  static constexpr std::array<std::string_view, 12> kSpecial = {
      "<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|endofprompt|>", "<|im_start|>",
      "<|endof", "|>", "<||>", "<|ENDOFTEXT|>", "< |endoftext| >", "<|endoftext|><|endoftext|>"};
  std::string out;
  while (out.size() < size) {
    out += kSpecial[g.pick(kSpecial.size())];
    out += g.one(std::array<std::string_view, 5>{" ", "text", "\n", "", "\"}, {\""});
  }
  return out;
}

std::string long_pieces(Gen& g, std::size_t size) {
  std::string out;
  while (out.size() < size) {
    // Each run covers about 100 to 20000 bytes of one character class.
    const std::size_t n = g.between(100, 20000);
    switch (g.pick(9)) {
      case 0: out += std::string(n, "aez"[g.pick(3)]); break;
      case 1: for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + g.pick(26)); break;
      // Three-byte characters are repeated n / 3 times so the run stays near n bytes; in case 7
      // the four-byte 🎉 repeats n / 4 times for the same reason.
      case 2: for (std::size_t i = 0; i < n / 3; ++i) g.cp(out, 0x4E00, 0x9FFF); break;
      case 3: {
        static constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < n; ++i) out += kB64[g.pick(kB64.size())];
        out += "==";
        break;
      }
      case 4: for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[g.pick(16)]; break;
      case 5: out += std::string(n, "=-.!*#"[g.pick(6)]); break;
      case 6: for (std::size_t i = 0; i < n; ++i) out += "!@#$%^&*()[]{}<>?/\\|~`"[g.pick(22)]; break;
      case 7: for (std::size_t i = 0; i < n / 4; ++i) out += "🎉"; break;
      // Both characters are three bytes long and appear in random order.
      default: for (std::size_t i = 0; i < n / 3; ++i) out += g.chance(50) ? "क" : "्"; break;
    }
    out += g.one(std::array<std::string_view, 4>{" ", "\n", "", "  x"});
  }
  return out;
}

// Appends code points from Gen::scalar until at least size bytes are written.
std::string random_unicode(Gen& g, std::size_t size) {
  std::string out;
  while (out.size() < size) append_utf8(out, g.scalar());
  return out;
}

std::string mixed(Gen& g, std::size_t size) {
  std::string out;
  while (out.size() < size) {
    // Segments of up to 200 bytes come from the other makers; random_unicode and whitespace get
    // smaller target sizes of their own.
    const std::size_t part = g.between(1, 200);
    switch (g.pick(5)) {
      case 0: out += prose(g, scripts()[g.pick(scripts().size())], part); break;
      case 1: out += random_unicode(g, g.between(1, 20)); break;
      case 2: out += contractions(g, part); break;
      case 3: out += digits(g, part); break;
      default: out += whitespace(g, g.between(1, 30)); break;
    }
  }
  return out;
}

// The code points of a PCRE2 class fragment of \x{HEX} and \x{HEX}-\x{HEX} items.
std::vector<char32_t> fragment_points(std::string_view fragment) {
  std::vector<char32_t> out;
  std::size_t at = 0;
  // Reads one \x{HEX} item at i. i + 3 skips "\x{", the hex runs to the next "}", and i moves past
  // it; a malformed item makes std::stoul throw.
  const auto hex_at = [&](std::size_t& i) {
    const std::size_t close = fragment.find('}', i);
    const auto v = static_cast<char32_t>(std::stoul(std::string(fragment.substr(i + 3, close - i - 3)), nullptr, 16));
    i = close + 1;
    return v;
  };
  while (at < fragment.size()) {
    const char32_t lo = hex_at(at);
    char32_t hi = lo;
    // A "-" after an item makes it a range, so "\x{41}-\x{43}\x{61}" yields 0x41, 0x42, 0x43 and
    // 0x61.
    if (at < fragment.size() && fragment[at] == '-') {
      ++at;
      hi = hex_at(at);
    }
    // A range whose hi is below lo adds nothing.
    for (char32_t c = lo; c <= hi; ++c) out.push_back(c);
  }
  return out;
}

// Every code point of planes 0 to 3 and 14, each with a neighbour that may join its piece.
void code_point_sweep(std::vector<Document>& docs) {
  // The neighbours rotate with k, so a given code point gets the same neighbour on every run.
  static constexpr std::array<std::string_view, 6> kNext = {" ", "a", "1", "!", "  ", ""};
  std::string text;
  std::size_t k = 0;
  // k counts the appended points, with surrogates skipped; a newline follows every 64th point and
  // a new document starts after every 4096th.
  const auto sweep = [&](char32_t lo, char32_t hi) {
    for (char32_t c = lo; c <= hi; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      append_utf8(text, c);
      text += kNext[k++ % kNext.size()];
      if (k % 64 == 0) text += '\n';
      if (k % 4096 == 0) docs.push_back({"code-point-sweep", std::exchange(text, {})});
    }
  };
  // Covers 0x20 to 0x3FFFF and 0xE0000 to 0xE01EF; code points below 0x20 are not swept.
  sweep(0x20, 0x3FFFF);
  sweep(0xE0000, 0xE01EF);
  // The remainder goes out as a last document, which is empty when the point count is a multiple
  // of 4096.
  docs.push_back({"code-point-sweep", text});
}

// The letters and numbers PCRE2 is told about beyond its own Unicode, in every context.
void added_code_points(std::vector<Document>& docs) {
  // Letters come first, then numbers, each parsed from its class fragment by fragment_points.
  std::vector<char32_t> points = fragment_points(detail::kAddedLetters);
  const std::vector<char32_t> numbers = fragment_points(detail::kAddedNumbers);
  points.insert(points.end(), numbers.begin(), numbers.end());
  std::string text;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    std::string one;
    append_utf8(one, c);
    // Each point appears alone after a space, four times in a row, and next to a digit, a letter,
    // a tab, "'s", "!" and a newline.
    text += " " + one + one + one + one + "1" + one + "a" + one + "\t" + one + "'s" + one + "!" + one + "\n";
    // One document is written per 1000 points, then one for the rest.
    if (i % 1000 == 999) docs.push_back({"added-code-points", std::exchange(text, {})});
  }
  docs.push_back({"added-code-points", text});
}

}  // namespace

std::vector<Document> generate_corpus(std::uint64_t seed, std::size_t min_bytes) {
  Gen g(seed);
  using Maker = std::function<std::string(Gen&, std::size_t)>;
  std::vector<std::pair<std::string, Maker>> kinds;
  for (const Script& s : scripts()) {
    // The lambda holds a reference into the static script list, which outlives the corpus build.
    kinds.emplace_back(s.name, [&s](Gen& gen, std::size_t n) { return prose(gen, s, n); });
  }
  kinds.emplace_back("code", source_code);
  kinds.emplace_back("json", json_results);
  kinds.emplace_back("whitespace", whitespace);
  kinds.emplace_back("emoji", emoji);
  kinds.emplace_back("digits", digits);
  kinds.emplace_back("contractions", contractions);
  kinds.emplace_back("special-looking", special_looking);
  kinds.emplace_back("long-pieces", long_pieces);
  kinds.emplace_back("random-unicode", random_unicode);
  kinds.emplace_back("mixed", mixed);

  std::vector<Document> docs;
  // Each kind gets an equal share plus one byte, so the total reaches min_bytes. For example, 18
  // kinds and min_bytes 1000 give 56 bytes each, and min_bytes 0 still gives one document per
  // kind.
  const std::size_t per_kind = min_bytes / kinds.size() + 1;
  for (const auto& [name, make] : kinds) {
    std::size_t total = 0;
    // Documents are added until the kind's share is met, so the last one may overshoot it by a
    // whole document.
    while (total < per_kind) {
      // Mostly short documents (as tool results are), some long ones.
      const std::size_t size = g.chance(10) ? g.between(20000, 120000) : g.between(1, 6000);
      std::string text = make(g, size);
      total += text.size();
      docs.push_back({name, std::move(text)});
    }
  }
  // The sweeps come after all random documents and draw nothing from g.
  code_point_sweep(docs);
  added_code_points(docs);
  return docs;
}

// Writes one line per rank, in rank order: the token's bytes in standard padded base64, a space
// and the rank.
void write_tiktoken_file(const Encoding& encoding, const std::filesystem::path& path) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::uint32_t r = 0; r < encoding.rank_count(); ++r) {
    const std::uint32_t ids[] = {r};
    const std::string bytes = encoding.decode_bytes(ids);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      std::uint32_t v = 0;
      // Each group of three bytes, zero-filled past the end, forms one 24-bit value.
      for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
      // Writes n + 1 characters, then "=" padding. The single byte "a" (0x61) gives v = 0x610000
      // and indices 24 and 16, so the output is "YQ==".
      for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
    out += ' ';
    out += std::to_string(r);
    out += '\n';
  }
  write_file(path, out);
}

void put_u32(std::string& out, std::uint32_t v) {
  // Little-endian: low byte first.
  for (int s = 0; s < 32; s += 8) out += static_cast<char>((v >> s) & 0xFF);
}

std::uint32_t get_u32(const std::string& in, std::size_t& at) {
  // Fewer than four bytes left is an error, not a partial read.
  if (at + 4 > in.size()) throw std::runtime_error("truncated answer");
  std::uint32_t v = 0;
  // Builds the value from the highest byte down, so it reads little-endian, matching put_u32.
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(k)]);
  at += 4;
  return v;
}

std::string get_bytes(const std::string& in, std::size_t& at) {
  // Reads a u32 length, then that many bytes; when the second check throws, at has already moved
  // past the length.
  const std::uint32_t n = get_u32(in, at);
  if (at + n > in.size()) throw std::runtime_error("truncated answer");
  std::string s = in.substr(at, n);
  at += n;
  return s;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // Reads the whole file, with bytes unchanged.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  // Truncates any existing file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream is checked after writing, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tokenizer::testing
