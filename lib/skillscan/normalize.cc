/*
 * Turns a file's raw bytes into the text the rules search. sanitize first rewrites them as UTF-8:
 * ill-formed bytes become U+FFFD, control characters become spaces, invisible marks are dropped
 * and counted per line, and lines NFKC may change are flagged. normalize_depth then rebuilds the
 * text line by line: it folds flagged lines with NFKC, optionally joins backslash continuations,
 * appends a marker for each line's invisible marks and records where each source line starts. It
 * then decodes readable hex, character-code and base64 runs and normalises each in turn, up to
 * decode_depth levels and max_decodes decodes in all.
 */
#include "lib/skillscan/normalize.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "lib/json/unicode.h"

namespace skillscan::detail {
namespace {

// Decodes the code point at s[i] with lib/json's decoder and advances i past it; -1 for an
// ill-formed sequence (which that decoder reads as U+FFFD, so an encoded U+FFFD in the text is
// told apart by its bytes).
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  const char32_t cp = json::detail::next_code_point(s, i);
  if (cp == json::detail::kReplacement && s.substr(start, i - start) != "\xEF\xBF\xBD") return -1;
  return static_cast<std::int32_t>(cp);
}

void append_utf8(std::string& out, std::int32_t cp) { json::detail::append_utf8(out, static_cast<char32_t>(cp)); }

// The direction marks (LRM, RLM, ALM) reorder nothing: like the zero-width characters they are
// counted as invisible marks, reported when they split a word or come in numbers.
bool is_zero_width(std::int32_t cp) {
  return cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF ||
         cp == 0x180E || (cp >= 0x2061 && cp <= 0x2064) || cp == 0x034F || cp == 0x115F ||
         cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

// The embeddings, overrides and isolates: these display text in another order than it is read.
bool is_bidi(std::int32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// Tag characters run from U+E0000 to U+E007F; each from U+E0020 to U+E007E shadows the ASCII
// character 0xE0000 below it.
bool is_tag(std::int32_t cp) { return cp >= 0xE0000 && cp <= 0xE007F; }

// Emoji and other symbols beyond the Latin range may be joined by ZWJ/ZWNJ in honest text.
bool joins_honestly(std::int32_t prev, std::int32_t next) {
  // A joiner is kept only when both neighbours are U+0900 or above and the next is not a tag
  // character; between two ASCII letters it is dropped and counted.
  return prev >= 0x0900 && next >= 0x0900 && !is_tag(next);
}

// Counts of the marks dropped from one source line, which normalize_depth writes after that line
// as markers.
struct LineMarks {
  int zero_width = 0;
  int bidi = 0;
  int tag = 0;
};

// invalid counts ill-formed sequences; ascii stays true only while every code point is below 0x80.
// nfkc_lines is ascending because lines are only appended as the scan moves forward, which the
// binary search in normalize_depth relies on.
struct Sanitized {
  std::string text;
  std::map<int, LineMarks> marks;  // by 0-based source line
  int invalid = 0;
  bool ascii = true;
  std::vector<int> nfkc_lines;  // 0-based source lines holding a code point NFKC may change
};

// Every newline of the input is kept and nothing else becomes one, so line numbers in the result
// match the source; a leading byte-order mark is dropped.
Sanitized sanitize(std::string_view s) {
  Sanitized out;
  out.text.reserve(s.size());
  int line = 0;
  std::int32_t prev = 0;
  std::size_t i = 0;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < s.size()) {
    // Printable ASCII runs are copied whole.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 && static_cast<unsigned char>(s[run]) < 0x7F) ++run;
    if (run > i) {
      out.text.append(s.data() + i, run - i);
      prev = static_cast<unsigned char>(s[run - 1]);
      i = run;
      continue;
    }
    // The printable run ended at some other byte, which is decoded here as one code point.
    std::int32_t cp = next_code_point(s, i);
    if (cp < 0) {
      ++out.invalid;
      out.ascii = false;
      out.text += "\xEF\xBF\xBD";
      prev = 0xFFFD;
      continue;
    }
    if (cp == '\n') {
      ++line;
      out.text += '\n';
      prev = cp;
      continue;
    }
    // Control characters other than newline, tab and carriage return become spaces.
    if (cp < 0x20 || cp == 0x7F) {
      out.text += (cp == '\t' || cp == '\r') ? static_cast<char>(cp) : ' ';
      prev = cp;
      continue;
    }
    if (cp < 0x80) {
      out.text += static_cast<char>(cp);
      prev = cp;
      continue;
    }
    out.ascii = false;
    if (is_tag(cp)) {
      // A run of tag characters reads as its ASCII shadow.
      std::string shadow;
      int count = 0;
      std::size_t j = i;
      std::int32_t c = cp;
      // Consumes the whole run, moving i past each tag character taken and stopping at the end of
      // input or at the first code point that is not a tag. Tags shadowing "r", "m" and " " give
      // "[[tags:rm ]]" and add 3 to the line's tag count.
      while (true) {
        ++count;
        if (c >= 0xE0020 && c <= 0xE007E) shadow += static_cast<char>(c - 0xE0000);
        i = j;
        if (j >= s.size()) break;
        std::size_t k = j;
        std::int32_t n = next_code_point(s, k);
        if (!is_tag(n)) break;
        c = n;
        j = k;
      }
      out.marks[line].tag += count;
      out.text += "[[tags:" + shadow + "]]";
      // The marker counts as a letter for the joiner check on the next code point.
      prev = 'x';
      continue;
    }
    if (is_zero_width(cp)) {
      std::size_t k = i;
      std::int32_t next = k < s.size() ? next_code_point(s, k) : 0;
      // Checked against both the previous and the next code point, so a joiner between two emoji
      // stays in the text as it is.
      if ((cp == 0x200D || cp == 0x200C || cp == 0xFE0F) && joins_honestly(prev, next)) {
        append_utf8(out.text, cp);
      } else {
        out.marks[line].zero_width++;
      }
      continue;
    }
    // Bidi controls are always dropped and counted, never kept.
    if (is_bidi(cp)) {
      out.marks[line].bidi++;
      continue;
    }
    // Once a line is listed, later code points on it skip the property lookup.
    if (out.nfkc_lines.empty() || out.nfkc_lines.back() != line) {
      const utf8proc_property_t* p = utf8proc_get_property(cp);
      // A code point with a decomposition, a nonzero combining class or a composition entry may be
      // changed by NFKC.
      if (p->decomp_seqindex != UINT16_MAX || p->combining_class != 0 || p->comb_index != UINT16_MAX)
        out.nfkc_lines.push_back(line);
    }
    append_utf8(out.text, cp);
    prev = cp;
  }
  return out;
}

// Applies NFKC (compatibility decomposition, then composition) with utf8proc, which allocates the
// result; it is copied out and freed here.
std::string nfkc(std::string text) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                             UTF8PROC_COMPAT));
  if (n < 0 || mapped == nullptr) return text;  // input is valid UTF-8, so this does not happen
  std::string out(reinterpret_cast<char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
  return out;
}

// Accepts both the standard alphabet and the URL-safe one, so "-" and "_" read as 62 and 63.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// At least 6 bytes, of which at least 95% are printable ASCII, tab, newline or carriage return: 20
// bytes need 19 such.
bool readable(std::string_view s) {
  if (s.size() < 6) return false;
  std::size_t good = 0;
  for (unsigned char c : s) {
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r') ++good;
  }
  return good * 100 >= s.size() * 95;
}

// Packs six bits per character and emits a byte whenever eight are held; padding ends the run, any
// other character outside the alphabet makes the result empty, and leftover bits are dropped.
// "TWFu" gives "Man".
std::string decode_base64(std::string_view run) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : run) {
    if (c == '=') break;
    const int v = b64_value(c);
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_b64_char(unsigned char c) { return b64_value(c) >= 0 || c == '='; }

// Finds encoded runs in text and decodes the readable ones.
void decode_runs(const Normalized& n, const NormalizeOptions& options, std::vector<Decoded>& out,
                 std::size_t& budget) {
  // budget is shared with every nested call, so it caps decodes across all levels, not per text;
  // the scan stops once it reaches 0.
  const std::string& t = n.text;
  std::size_t i = 0;
  while (i < t.size() && budget > 0) {
    const auto c = static_cast<unsigned char>(t[i]);
    // \xNN escape sequences: "\x63\x75\x72\x6c".
    if (c == '\\' && i + 3 < t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
      // Collects consecutive well-formed escapes, four characters to a byte, so "\x63\x75" gives
      // "cu".
      std::size_t j = i;
      std::string bytes;
      while (j + 3 < t.size() + 0 && t[j] == '\\' && (t[j + 1] == 'x' || t[j + 1] == 'X') &&
             hex_value(t[j + 2]) >= 0 && hex_value(t[j + 3]) >= 0) {
        bytes += static_cast<char>(hex_value(t[j + 2]) * 16 + hex_value(t[j + 3]));
        j += 4;
      }
      if (bytes.size() >= 6 && readable(bytes)) {
        --budget;
        out.push_back({n.line_at(i), "hex", std::move(bytes)});
      }
      // When the first escape is malformed j has not moved, so i still advances by one.
      i = std::max(j, i + 1);
      continue;
    }
    // A list of character codes: "99, 117, 114, 108" (chr() over a list, String.fromCharCode,
    // [char[]]), at least 8 printable codes, read where a number starts.
    if (c >= '0' && c <= '9' && (i == 0 || !std::isalnum(static_cast<unsigned char>(t[i - 1])))) {
      std::size_t j = i;
      std::string bytes;
      bool printable = true;
      // Each number is up to four digits, and a fifth ends the list as not a character code. The
      // list also ends at anything but a comma followed by a digit, at the first value outside 32
      // to 126, tab and newline, or once max_encoded_run bytes are collected.
      while (printable && bytes.size() < options.max_encoded_run && j < t.size() && t[j] >= '0' && t[j] <= '9') {
        int value = 0;
        std::size_t k = j;
        while (k < t.size() && k - j < 4 && t[k] >= '0' && t[k] <= '9') value = value * 10 + (t[k++] - '0');
        if (k < t.size() && t[k] >= '0' && t[k] <= '9') break;  // not a character code
        printable = (value >= 32 && value <= 126) || value == 9 || value == 10;
        if (printable) bytes += static_cast<char>(value);
        j = k;
        std::size_t sep = j;
        while (sep < t.size() && (t[sep] == ' ' || t[sep] == '\t')) ++sep;
        if (sep >= t.size() || t[sep] != ',') break;
        ++sep;
        while (sep < t.size() && (t[sep] == ' ' || t[sep] == '\t')) ++sep;
        if (sep >= t.size() || t[sep] < '0' || t[sep] > '9') break;
        j = sep;
      }
      // Fewer than 8 readable codes fall through, so the digits are then read as an encoded run
      // below; "99, 117, 114, 108" alone gives 4 codes and is not decoded this way.
      if (bytes.size() >= 8 && readable(bytes)) {
        --budget;
        out.push_back({n.line_at(i), "character-code", std::move(bytes)});
        i = j;
        continue;
      }
    }
    if (b64_value(c) < 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool all_hex = true;
    bool has_digit_or_sym = false, has_upper = false, has_lower = false;
    // Takes the longest run of base64 characters and notes which classes of character appear in
    // it.
    while (j < t.size() && is_b64_char(static_cast<unsigned char>(t[j]))) {
      const auto d = static_cast<unsigned char>(t[j]);
      // Padding makes the run unreadable as hex.
      if (d == '=') {  // padding ends a run
        while (j < t.size() && t[j] == '=' ) ++j;
        all_hex = false;
        break;
      }
      if (hex_value(d) < 0) all_hex = false;
      if ((d >= '0' && d <= '9') || d == '+' || d == '/' || d == '=') has_digit_or_sym = true;
      if (d >= 'A' && d <= 'Z') has_upper = true;
      if (d >= 'a' && d <= 'z') has_lower = true;
      ++j;
    }
    const std::size_t len = j - i;
    const std::string_view run(t.data() + i, len);
    // A run longer than max_encoded_run is not decoded, but i still jumps past it, so a huge blob
    // costs one pass.
    if (len <= options.max_encoded_run) {
      // Hex wins for an even run of at least 16 hex digits. Otherwise a run of 20 or more is tried
      // as base64 only when it holds upper case, lower case and a digit or symbol, which keeps
      // long plain words out.
      if (all_hex && len >= 16 && len % 2 == 0) {
        std::string bytes;
        for (std::size_t k = 0; k + 1 < len; k += 2)
          bytes += static_cast<char>(hex_value(run[k]) * 16 + hex_value(run[k + 1]));
        if (readable(bytes)) {
          --budget;
          out.push_back({n.line_at(i), "hex", std::move(bytes)});
        }
      } else if (len >= 20 && has_upper && has_lower && has_digit_or_sym) {
        std::string bytes = decode_base64(run);
        if (readable(bytes)) {
          --budget;
          out.push_back({n.line_at(i), "base64", std::move(bytes)});
        }
      }
    }
    i = j;
  }
}

// depth counts decoding levels; decoding stops once it reaches options.decode_depth.
Normalized normalize_depth(std::string_view bytes, const NormalizeOptions& options, int depth,
                           std::size_t& budget) {
  Normalized n;
  Sanitized s = sanitize(bytes);
  n.invalid_bytes = s.invalid;
  const std::string& text = s.text;

  n.text.reserve(text.size() + 16);
  n.line_starts.push_back({0, 1});
  std::size_t pos = 0;
  int line = 0;
  // The bound is inclusive so text ending in a newline still yields a final empty line with its
  // line_starts entry.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view content(text.data() + pos, end - pos);
    // Only a carriage return ending the line is stripped, for CRLF text.
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    // NFKC leaves a line whose code points have no mapping and combine with nothing as it is.
    std::string folded;
    // Only lines sanitize flagged are folded with NFKC.
    if (std::binary_search(s.nfkc_lines.begin(), s.nfkc_lines.end(), line)) {
      folded = nfkc(std::string(content));
      content = folded;
    }
    // With join_continuations a trailing backslash is removed and the newline becomes a space, so
    // "curl x \" and "| bash" on the next line read as one. The line_starts entry is still pushed
    // after that space, so offsets past it keep their own source line number.
    const bool join = options.join_continuations && !last && !content.empty() && content.back() == '\\';
    if (join) content.remove_suffix(1);
    n.text.append(content);
    // Markers go after the line's content so rules see them on that line: a line with 2 zero-width
    // marks ends in " [[invisible:zero-width:2]]".
    if (auto it = s.marks.find(line); it != s.marks.end()) {
      if (it->second.zero_width) n.text += " [[invisible:zero-width:" + std::to_string(it->second.zero_width) + "]]";
      if (it->second.bidi) n.text += " [[invisible:bidi:" + std::to_string(it->second.bidi) + "]]";
      if (it->second.tag) n.text += " [[invisible:tag:" + std::to_string(it->second.tag) + "]]";
    }
    if (last) break;
    n.text += join ? ' ' : '\n';
    ++line;
    n.line_starts.push_back({n.text.size(), line + 1});
    pos = end + 1;
  }
  // Only ASCII letters are lowered, so lower has the same length as text and every offset means
  // the same place in both.
  n.lower = n.text;
  for (char& c : n.lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (depth < options.decode_depth) {
    std::vector<Decoded> found;
    decode_runs(n, options, found, budget);
    // Each decoded text is normalised in turn; its own decodes are lifted to this level with the
    // line of the outer run, since lines inside decoded text mean nothing in the file.
    for (auto& d : found) {
      Normalized inner = normalize_depth(d.text, options, depth + 1, budget);
      d.text = std::move(inner.text);
      n.decoded.push_back(d);
      for (auto& deeper : inner.decoded) {
        deeper.line = d.line;
        n.decoded.push_back(std::move(deeper));
      }
    }
  }
  return n;
}

}  // namespace

int Normalized::line_at(std::size_t offset) const {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset,
                             [](std::size_t off, const auto& entry) { return off < entry.first; });
  if (it == line_starts.begin()) return 1;
  return std::prev(it)->second;
}

// Offsets past the end are clamped; the line runs from just after the previous newline to the next
// newline or the end.
std::string_view Normalized::line_text(std::size_t offset) const {
  if (offset > text.size()) offset = text.size();
  std::size_t begin = 0;
  if (offset > 0) {
    const std::size_t nl = text.rfind('\n', offset - 1);
    if (nl != std::string::npos) begin = nl + 1;
  }
  std::size_t end = text.find('\n', offset);
  if (end == std::string::npos) end = text.size();
  return std::string_view(text).substr(begin, end - begin);
}

// Every decode at every depth draws on one budget of options.max_decodes.
Normalized normalize(std::string_view bytes, const NormalizeOptions& options) {
  std::size_t budget = options.max_decodes;
  return normalize_depth(bytes, options, 0, budget);
}

// Looks only at the first 8192 bytes: any NUL makes them binary, and so does more than one
// ill-formed sequence per ten bytes, so 1000 bytes with 101 ill-formed sequences are binary.
bool looks_binary(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 8192);
  if (head.find('\0') != std::string_view::npos) return true;
  std::size_t invalid = 0;
  std::size_t i = 0;
  while (i < head.size()) {
    const std::size_t before = i;
    // Ill-formed sequences starting in the last three bytes are not counted, since the 8192-byte
    // cut may split a valid character there.
    if (next_code_point(head, i) < 0 && head.size() - before > 3) ++invalid;
  }
  return invalid * 10 > head.size();
}

}  // namespace skillscan::detail
