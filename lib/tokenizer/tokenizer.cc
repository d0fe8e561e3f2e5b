/*
 * Encodes text into cl100k_base token ids and decodes ids back to bytes, using an embedded
 * vocabulary. load_cl100k_base parses the embedded blob into an Impl holding the rank table, the
 * special tokens and the compiled PCRE2 pattern, and cl100k_base keeps that Impl in one
 * function-local static. encode checks the UTF-8, repairs it if needed, and then encode_valid cuts
 * the text into pattern pieces, each handed to detail::encode_piece. decode concatenates each id's
 * bytes and repairs the result. Validation and repair both step through the text with
 * utf8_sequence, so they agree on every byte.
 */
#include "lib/tokenizer/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "lib/tokenizer/bpe.h"
#include "lib/tokenizer/unicode_additions.h"
#include "lib/tokenizer/vocabulary.h"

namespace tokenizer {
namespace {

// cl100k_base's pre-tokenising pattern, as Python tiktoken spells it:
//   '(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+
//   |\s++$|\s*[\r\n]|\s+(?!\S)|\s
// in PCRE2 terms: `$` there means the end of the text, \z. PCRE2's \s with UCP is Unicode
// White_Space, as in tiktoken's regex engine (U+0085 included). That engine follows a newer
// Unicode than PCRE2, so the letters and numbers assigned since are added to \p{L} and \p{N}
// (unicode_additions.h).
std::string cl100k_pattern() {
  // L and N are spliced inside bracketed character classes below, so the added letters and numbers
  // must be valid class items.
  const std::string L = std::string(R"(\p{L})") + std::string(detail::kAddedLetters);
  const std::string N = std::string(R"(\p{N})") + std::string(detail::kAddedNumbers);
  // PCRE2 tries the alternatives left to right from the current position, so their order decides
  // each piece. For example, in "   x" the alternative \s+(?!\S) backs off to two spaces, leaving
  // " x" to the letter alternative (tokens 256, 865 in the unit tests). A whitespace run that ends
  // the text is taken whole by \s++\z.
  return R"('(?i:[sdmt]|ll|ve|re))"
         "|[^\\r\\n" + L + N + "]?+[" + L + "]++"
         "|[" + N + "]{1,3}+"
         "| ?[^\\s" + L + N + R"(]++[\r\n]*+|\s++\z|\s*[\r\n]|\s+(?!\S)|\s)";
}

// Little-endian: the bytes 01 02 00 00 give 0x0201 = 513. p must have four readable bytes.
std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to the length of the
// maximal ill-formed subsequence there (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  // Precondition: i < s.size(). All reads stay within s, because the loop below stops at the end
  // of the text.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // lo and hi bound only the byte after the lead. They are narrowed to reject overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 fall to the else branch, because they could only start overlong two-byte forms.
  // "\xC0\xAF" therefore becomes two replacements.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte, C0, C1 or F5..FF at this position is an ill-formed subsequence of
    // length one.
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  // k stops at the first byte that is missing or out of range. k is then the length of the lead
  // plus the valid continuations before it. For "\xE2\x82" at the end of the text, need is 2 and
  // the loop stops at k = 2, so both bytes become one U+FFFD.
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char b = at(i + k);
    const unsigned char first_lo = k == 1 ? lo : 0x80, first_hi = k == 1 ? hi : 0xBF;
    if (b < first_lo || b > first_hi) break;
  }
  // The loop only runs past need when every continuation was in range.
  if (k > need) return need + 1;
  bad = k;
  return 0;
}

// Returns true for the empty string. It returns false at the first ill-formed sequence.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set high bit in any of the eight bytes ends the fast path. utf8_sequence then handles
      // that one sequence before the next eight-byte step. memcpy avoids an unaligned load.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Already well-formed input is returned unchanged. Otherwise each well-formed sequence is copied,
// and each maximal ill-formed subsequence becomes the three bytes EF BF BD. For example,
// "\xE0\x9F\x80" stops at 9F (below A0), and the three bytes give three replacements.
std::string repair_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

// Ordinary ids are 0 .. ranks.size() - 1. token_bytes binary-searches specials, so its entries
// must be in ascending id order.
struct Encoding::Impl {
  detail::RankTable ranks;
  std::vector<std::pair<std::uint32_t, std::string_view>> specials;  // by id
  pcre2_code* pattern = nullptr;
  bool jit = false;

  ~Impl() { pcre2_code_free(pattern); }

  void encode_valid(std::string_view text, std::vector<std::uint32_t>& out) const;
  std::string_view token_bytes(std::uint32_t id) const;
};

// Precondition: text is well-formed UTF-8, because PCRE2_NO_UTF_CHECK skips PCRE2's own check.
// Each match must begin exactly at `at` and be non-empty. Every byte then lands in exactly one
// piece, and the pieces are encoded in order.
void Encoding::Impl::encode_valid(std::string_view text, std::vector<std::uint32_t>& out) const {
  struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
      if (data == nullptr) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
  };
  thread_local MatchData match(pattern);
  // One match data per thread serves every encoding with this pattern's capture count.
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // The scratch space is shared by every piece of this call.
  detail::BpeScratch scratch;
  std::size_t at = 0;
  while (at < text.size()) {
    // The JIT matcher is used only when JIT compilation succeeded. Both matchers take the same
    // arguments. Any rc of zero or below, including no match, ends the encoding with an exception.
    const int rc = jit ? pcre2_jit_match(pattern, subject, text.size(), at, PCRE2_NO_UTF_CHECK, match.data, nullptr)
                       : pcre2_match(pattern, subject, text.size(), at, PCRE2_NO_UTF_CHECK, match.data, nullptr);
    std::size_t end;
    if (rc > 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.data);
      if (ov[0] != at) throw std::logic_error("tokenizer: pattern skipped text");
      end = ov[1];
    } else {
      throw std::runtime_error("tokenizer: pattern match failed (" + std::to_string(rc) + ")");
    }
    if (end == at) throw std::logic_error("tokenizer: pattern matched empty text");
    detail::encode_piece(ranks, text.substr(at, end - at), out, scratch);
    at = end;
  }
}

// Ids below the rank count are ordinary tokens. Any other id must be listed in specials. An id in
// neither place, such as 100256 or 100261 in the unit tests, throws std::out_of_range.
std::string_view Encoding::Impl::token_bytes(std::uint32_t id) const {
  if (id < ranks.size()) return ranks.token(id);
  const auto it = std::lower_bound(specials.begin(), specials.end(), id,
                                   [](const auto& s, std::uint32_t v) { return s.first < v; });
  if (it == specials.end() || it->first != id) throw std::out_of_range("tokenizer: no token " + std::to_string(id));
  return it->second;
}

Encoding::Encoding(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Encoding::~Encoding() = default;

// The reserve is only an estimate: the vector grows if the text needs more tokens. Ill-formed
// input is encoded as its repaired copy, so it yields the same tokens as that repair.
std::vector<std::uint32_t> Encoding::encode(std::string_view text) const {
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 3 + 1);
  if (is_valid_utf8(text)) {
    impl_->encode_valid(text, out);
  } else {
    impl_->encode_valid(repair_utf8(text), out);
  }
  return out;
}

// An unknown id throws partway through the loop, and the partial output is discarded.
std::string Encoding::decode_bytes(std::span<const std::uint32_t> tokens) const {
  std::string out;
  for (const std::uint32_t id : tokens) out += impl_->token_bytes(id);
  return out;
}

std::string Encoding::decode(std::span<const std::uint32_t> tokens) const {
  std::string bytes = decode_bytes(tokens);
  if (is_valid_utf8(bytes)) return bytes;
  return repair_utf8(bytes);
}

std::size_t Encoding::rank_count() const { return impl_->ranks.size(); }

namespace {

// The blob is laid out as the magic, then the rank count n and the special count s (read at
// offsets 8 and 12), then n + 1 offsets, then the token bytes, then s records of (id, length,
// bytes). Each region is bounds-checked before it is read. With n = 100256, the offsets take (n +
// 1) * 4 = 401028 bytes, and the last offset is the total length of the token bytes.
std::unique_ptr<const Encoding::Impl> load_cl100k_base() {
  const unsigned char* p = velmaris_tokenizer_vocabulary;
  const auto size = static_cast<std::size_t>(velmaris_tokenizer_vocabulary_end - velmaris_tokenizer_vocabulary);
  const auto corrupt = [] { return std::logic_error("tokenizer: the embedded vocabulary is corrupt"); };
  const std::size_t head = detail::kVocabularyMagic.size() + 8;
  if (size < head || std::memcmp(p, detail::kVocabularyMagic.data(), detail::kVocabularyMagic.size()) != 0) {
    throw corrupt();
  }
  const std::uint32_t n = read_u32(p + 8);
  const std::uint32_t s = read_u32(p + 12);
  const std::size_t offsets_at = head;
  const std::size_t bytes_at = offsets_at + (static_cast<std::size_t>(n) + 1) * 4;
  if (bytes_at > size) throw corrupt();
  const std::uint32_t total = read_u32(p + offsets_at + static_cast<std::size_t>(n) * 4);
  if (bytes_at + total > size) throw corrupt();

  auto impl = std::make_unique<Encoding::Impl>();
  // The rank table is given pointers into the embedded blob, together with the count n.
  impl->ranks = detail::RankTable(reinterpret_cast<const char*>(p + bytes_at), p + offsets_at, n);

  std::size_t at = bytes_at + total;
  for (std::uint32_t k = 0; k < s; ++k) {
    // Each special record starts with an 8-byte header: its id and its length.
    if (at + 8 > size) throw corrupt();
    const std::uint32_t id = read_u32(p + at);
    const std::uint32_t len = read_u32(p + at + 4);
    if (at + 8 + len > size) throw corrupt();
    impl->specials.emplace_back(id, std::string_view(reinterpret_cast<const char*>(p + at + 8), len));
    at += 8 + len;
  }

  // PCRE2_UTF with PCRE2_UCP makes \p{..}, \s and [^\s] work on Unicode code points. The 256-unit
  // buffer receives PCRE2's error text if compilation fails.
  int error = 0;
  PCRE2_SIZE error_at = 0;
  const std::string pattern = cl100k_pattern();
  impl->pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &error_at, nullptr);
  if (impl->pattern == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error(std::string("tokenizer: pattern does not compile: ") + reinterpret_cast<char*>(message));
  }
  // JIT is optional. pcre2_jit_compile returns 0 on success, and on any failure encode_valid falls
  // back to pcre2_match.
  impl->jit = pcre2_jit_compile(impl->pattern, PCRE2_JIT_COMPLETE) == 0;
  return impl;
}

}  // namespace

// C++ makes this initialisation thread-safe. If load_cl100k_base throws, the exception reaches the
// caller, and the next call tries the load again.
const Encoding& cl100k_base() {
  static const Encoding encoding(load_cl100k_base());
  return encoding;
}

// A cut inside a character is repaired by decode. For example, the emoji text in the unit tests
// cut to one token gives a single U+FFFD. A limit of zero gives the empty string.
std::string truncate_to_tokens(std::string_view text, std::size_t limit) {
  const Encoding& enc = cl100k_base();
  std::vector<std::uint32_t> tokens = enc.encode(text);
  if (tokens.size() > limit) tokens.resize(limit);
  return enc.decode(tokens);
}

}  // namespace tokenizer
