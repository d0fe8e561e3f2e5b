/*
 * Turns raw bytes into the ids of a WordPiece vocabulary. Bytes are decoded to code points, with
 * ill-formed runs becoming U+FFFD. normalize then cleans, spaces CJK ideographs, decomposes
 * canonically, strips nonspacing marks and lower-cases. encode splits the result at whitespace and
 * punctuation, and encode_word matches each word greedily, longest piece first, against an
 * open-addressing table built once by from_vocabulary. That table holds string_views into the
 * vocabulary text the tokenizer owns. encode reads long input in pieces and finds literal
 * special-token text before normalizing. It stops once the token limit is reached, so the rest of
 * the text is never decoded.
 */
#include "lib/embedding/wordpiece.h"

#include <algorithm>
#include <array>
#include <span>

#include <utf8proc.h>

#include "lib/embedding/unicode_exceptions.h"

namespace embedding {
namespace detail {
namespace {

// The reference's limit: a longer word is one [UNK].
constexpr std::size_t kMaxWordChars = 100;

// The table must be sorted by first with ranges not overlapping. upper_bound finds the first range
// starting after c, so only the range just before it can hold c. For {[10,20],[30,40]} and c = 35
// that range is [30,40], and 35 <= 40.
bool in_ranges(std::span<const CodePointRange> table, char32_t c) {
  const auto it = std::upper_bound(table.begin(), table.end(), c,
                                   [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != table.begin() && c <= std::prev(it)->last;
}

utf8proc_category_t category(char32_t c) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}

bool is_control(char32_t c) {
  // Tab, newline and carriage return are whitespace here, not control, so the cleaning turns them
  // into ' ' instead of dropping them.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CO: return true;
    // Format characters count as control and are dropped, except those listed in kKeptFormat.
    case UTF8PROC_CATEGORY_CF: return !in_ranges(kKeptFormat, c);
    default: return false;
  }
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_nonspacing_mark(char32_t c) {
  // The general category decides, but the exception tables override it in both directions.
  if (category(c) == UTF8PROC_CATEGORY_MN) return !in_ranges(kNotNonspacingMarks, c);
  return in_ranges(kNonspacingMarks, c);
}

char32_t to_lower(char32_t c) {
  // kLowercase must be sorted by from. Its entry wins; otherwise utf8proc's simple lower-case
  // mapping is used.
  const auto* it = std::lower_bound(std::begin(kLowercase), std::end(kLowercase), c,
                                    [](const CodePointPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kLowercase) && it->from == c) return it->to;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

int combining_class(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

void append_utf8(std::string& out, char32_t c) {
  std::array<utf8proc_uint8_t, 4> buf;
  // utf8proc_encode_char writes 1 to 4 bytes and returns how many, so the 4-byte buffer always
  // suffices.
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf.data());
  out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

}  // namespace

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A, the typographic spaces; U+200B is not among them.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_punctuation(char32_t c) {
  // Every printable ASCII character that is not a letter or digit counts, including symbols such
  // as '$', '+' and '^'.
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
      // Outside ASCII, the P* categories count unless kNotPunctuation lists the character; any
      // other category counts only if kPunctuation lists it.
      return !in_ranges(kNotPunctuation, c);
    default:
      return in_ranges(kPunctuation, c);
  }
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    char32_t c = 0;
    // Lead bytes C0, C1, F5 to FF and lone continuation bytes leave len at 0. The loop then does
    // not run, and one U+FFFD consumes that single byte.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
      // The second-byte range is narrowed for four leads: E0 rules out overlong forms, ED
      // surrogates, F0 overlong forms, and F4 values above U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t k = 1;
    // The loop stops at the first byte out of range or at the end of input. That byte is not
    // consumed and is read again as a new lead. E2 82 41 gives one U+FFFD for E2 82, then 'A'.
    for (; len != 0 && k < len && i + k < n; ++k) {
      const unsigned char t = s[i + k];
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) break;
      c = (c << 6) | (t & 0x3F);
    }
    if (len != 0 && k == len) {
      out.push_back(c);
    } else {
      out.push_back(0xFFFD);  // one replacement for the maximal ill-formed subsequence
    }
    i += k;
  }
  return out;
}

std::u32string normalize(std::u32string_view text) {
  // Cleaning and CJK spacing.
  std::u32string cleaned;
  cleaned.reserve(text.size());
  for (const char32_t c : text) {
    // NUL, U+FFFD (and so every ill-formed input sequence) and control characters vanish without
    // leaving a space.
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_whitespace(c)) {
      cleaned.push_back(' ');
    } else if (is_cjk_ideograph(c)) {
      // Spacing each ideograph makes it a separate word: "你好" becomes " 你  好 ".
      cleaned.push_back(' ');
      cleaned.push_back(c);
      cleaned.push_back(' ');
    } else {
      cleaned.push_back(c);
    }
  }
  // Canonical decomposition with canonical ordering.
  std::u32string decomposed;
  decomposed.reserve(cleaned.size());
  std::array<utf8proc_int32_t, 32> buf;
  for (const char32_t c : cleaned) {
    // Code points below U+00C0 have no canonical decomposition, so utf8proc is skipped for them.
    if (c < 0xC0) {
      decomposed.push_back(c);
      continue;
    }
    int boundclass = 0;
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf.data(),
                                           static_cast<utf8proc_ssize_t>(buf.size()), UTF8PROC_DECOMPOSE,
                                           &boundclass);
    // On an error or an output that does not fit the buffer, the code point is kept undecomposed.
    if (n <= 0 || static_cast<std::size_t>(n) > buf.size()) {
      decomposed.push_back(c);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) {
      const auto d = static_cast<char32_t>(buf[static_cast<std::size_t>(k)]);
      const int ccc = combining_class(d);
      std::size_t at = decomposed.size();
      while (ccc != 0 && at > 0 && combining_class(decomposed[at - 1]) > ccc) --at;
      decomposed.insert(decomposed.begin() + static_cast<std::ptrdiff_t>(at), d);
    }
  }
  // Accents stripped, then lower-cased.
  std::u32string out;
  out.reserve(decomposed.size());
  for (const char32_t c : decomposed) {
    // Only code points from U+0300 up are tested as marks. Stripping must follow decomposition, so
    // "é" loses its accent and becomes "e".
    if (c >= 0x300 && is_nonspacing_mark(c)) continue;
    out.push_back(c < 0x80 ? (c >= 'A' && c <= 'Z' ? c + 32 : c) : to_lower(c));
  }
  return out;
}

}  // namespace detail

namespace {

constexpr std::array<std::u32string_view, 5> kSpecialNames = {U"[PAD]", U"[UNK]", U"[CLS]", U"[SEP]", U"[MASK]"};

// The index in kSpecialNames of the special token that starts at `at`, or -1.
int special_at(std::u32string_view text, std::size_t at) {
  // Requires at < text.size(). The match is exact and case-sensitive, so "[mask]" is plain text; a
  // shorter tail returned by substr simply compares unequal.
  if (text[at] != '[') return -1;
  for (std::size_t i = 0; i < kSpecialNames.size(); ++i) {
    if (text.substr(at, kSpecialNames[i].size()) == kSpecialNames[i]) return static_cast<int>(i);
  }
  return -1;
}

// A long text is read in pieces of about this many bytes, each ending after an ASCII space,
// tab or line end: these always end a word (the cleaning keeps them, as ' '), never lie inside
// a special token or a UTF-8 sequence, and end any run of combining marks, so each piece
// tokenizes as it would inside the whole text, and the text is decoded and normalized only as
// far as the token limit reaches.
constexpr std::size_t kPieceBytes = 8192;

bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::uint32_t WordPieceTokenizer::hash(bool continuation, std::string_view key) {
  // The two kinds get different seeds, so "x" and "##x" usually land in different slots; find
  // still checks the kind itself.
  std::uint32_t h = continuation ? 0x9e3779b9u : 2166136261u;  // FNV-1a, seeded by the kind
  for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

std::int32_t WordPieceTokenizer::find(bool continuation, std::string_view key) const {
  const std::uint32_t h = hash(continuation, key);
  const std::size_t mask = slots_.size() - 1;
  // Linear probing. The loop ends because the table is at most half full, so an empty slot is
  // always reached.
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id < 0) return -1;
    if (s.hash != h) continue;
    const std::string_view token = tokens_[static_cast<std::size_t>(s.id)];
    // A token is a continuation only if it is longer than 2 bytes, so "##" itself is an ordinary
    // token.
    const bool is_continuation = token.size() > 2 && token.starts_with("##");
    if (is_continuation == continuation && (continuation ? token.substr(2) : token) == key) return s.id;
  }
}

bool WordPieceTokenizer::insert(bool continuation, std::string_view key, std::int32_t id) {
  if (find(continuation, key) >= 0) return false;
  const std::uint32_t h = hash(continuation, key);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  while (slots_[i].id >= 0) i = (i + 1) & mask;
  slots_[i] = Slot{h, id};
  return true;
}

Result<WordPieceTokenizer> WordPieceTokenizer::from_vocabulary(std::string_view text) {
  WordPieceTokenizer t;
  // The text is copied to the heap so the views in tokens_ stay valid when the tokenizer is moved.
  t.text_ = std::make_unique<const std::string>(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  t.tokens_.reserve(lines);
  std::size_t capacity = 16;
  while (capacity < 2 * lines) capacity *= 2;
  t.slots_.resize(capacity);
  std::string_view rest = *t.text_;
  // A trailing newline adds no empty token, because the loop stops once rest is empty. An empty
  // line in the middle does get an id, and a second one fails as a repeat.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto id = static_cast<std::int32_t>(t.tokens_.size());
    t.tokens_.push_back(line);
    t.longest_ = std::max(t.longest_, line.size());
    const bool continuation = line.size() > 2 && line.starts_with("##");
    const bool fresh = t.insert(continuation, continuation ? line.substr(2) : line, id);
    if (!fresh) {
      return Error{ErrorKind::malformed, "vocab.txt: line " + std::to_string(id + 1) + " repeats the token \"" +
                                             std::string(line) + "\""};
    }
  }
  std::array<std::int32_t*, 5> ids = {&t.pad_, &t.unk_, &t.cls_, &t.sep_, &t.mask_};
  for (std::size_t i = 0; i < kSpecialNames.size(); ++i) {
    std::string name;
    // The special names are ASCII, so narrowing each code point to a char keeps them intact.
    for (const char32_t c : kSpecialNames[i]) name.push_back(static_cast<char>(c));
    const std::int32_t id = t.find(false, name);
    if (id < 0) return Error{ErrorKind::mismatch, "vocab.txt: the token " + name + " is missing"};
    *ids[i] = id;
  }
  return t;
}

void WordPieceTokenizer::encode_word(std::u32string_view word, std::string& scratch,
                                     std::vector<std::int32_t>& out) const {
  if (word.empty()) return;
  // A word over 100 code points becomes one [UNK] without being matched.
  if (word.size() > detail::kMaxWordChars) {
    out.push_back(unk_);
    return;
  }
  scratch.clear();
  // offset[i] is the byte position of code point i in scratch, so pieces are cut on code-point
  // boundaries only.
  std::array<std::size_t, detail::kMaxWordChars + 1> offset;
  for (std::size_t i = 0; i < word.size(); ++i) {
    offset[i] = scratch.size();
    detail::append_utf8(scratch, word[i]);
  }
  offset[word.size()] = scratch.size();
  const std::size_t first = out.size();
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    std::int32_t found = -1;
    for (; end > start; --end) {
      const std::size_t bytes = offset[end] - offset[start];
      // Lengths that cannot fit any vocabulary line are skipped without a lookup. A continuation
      // needs 2 more bytes for "##", since longest_ counts the whole line.
      if (bytes + (start == 0 ? 0 : 2) > longest_) continue;
      found = find(start != 0, std::string_view(scratch).substr(offset[start], bytes));
      if (found >= 0) break;
    }
    if (found < 0) {
      // If any position has no match, the pieces already added for this word are removed and the
      // whole word becomes one [UNK]. With "ab" and "##c" in the vocabulary, "abc" gives ab, ##c,
      // but "abd" gives [UNK].
      out.resize(first);
      out.push_back(unk_);
      return;
    }
    out.push_back(found);
    start = end;
  }
}

std::vector<std::int32_t> WordPieceTokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  // max_tokens 256 leaves 255 ids for [CLS] and pieces, and [SEP] makes 256; 0 or 1 act as 2,
  // giving [CLS][SEP].
  const std::size_t limit = std::max<std::size_t>(max_tokens, 2) - 1;  // room left for [SEP]
  std::vector<std::int32_t> ids{cls_};
  std::string scratch;
  std::u32string word;

  // Word pieces of a segment without special tokens; a segment ends a word.
  auto add_text = [&](std::u32string_view raw) {
    for (const char32_t c : detail::normalize(raw)) {
      // Checked per code point, but one word can still add several pieces past the limit; the
      // resize below trims them.
      if (ids.size() >= limit) break;
      if (detail::is_whitespace(c)) {
        encode_word(word, scratch, ids);
        word.clear();
      } else if (detail::is_punctuation(c)) {
        // A punctuation character ends the current word and is encoded as a word of its own.
        encode_word(word, scratch, ids);
        word.assign(1, c);
        encode_word(word, scratch, ids);
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    encode_word(word, scratch, ids);
    word.clear();
  };

  const std::array<std::int32_t, 5> special_ids = {pad_, unk_, cls_, sep_, mask_};
  std::size_t at = 0;
  while (at < text.size() && ids.size() < limit) {
    std::size_t cut = std::min(text.size(), at + kPieceBytes);
    while (cut < text.size() && !ends_word(text[cut - 1])) ++cut;
    const std::u32string raw = detail::decode_utf8(text.substr(at, cut - at));
    at = cut;
    const std::u32string_view piece(raw);
    std::size_t from = 0;
    for (std::size_t i = 0; i < piece.size() && ids.size() < limit; ++i) {
      // Special tokens are found in the decoded text before normalization. The text between two of
      // them is normalized and split separately, so a special token also ends a word.
      const int special = special_at(piece, i);
      if (special < 0) continue;
      add_text(piece.substr(from, i - from));
      if (ids.size() < limit) ids.push_back(special_ids[static_cast<std::size_t>(special)]);
      // Together with the loop's ++i, this moves i past the whole special token.
      i += kSpecialNames[static_cast<std::size_t>(special)].size() - 1;
      from = i + 1;
    }
    if (ids.size() < limit) add_text(piece.substr(from));
  }
  // Trims what a last word added beyond the limit; [SEP] is then always appended.
  if (ids.size() > limit) ids.resize(limit);
  ids.push_back(sep_);
  return ids;
}

}  // namespace embedding
