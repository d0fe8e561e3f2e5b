// Text rules of Python's str.strip(), int() and repr() on UTF-8 text, and code-point counting
// and cutting of UTF-8 text.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/json.h"

namespace text {

// Which characters count as whitespace when trimming.
enum class Whitespace {
  // str.strip(): ASCII \t \n \v \f \r, space, the separators \x1c-\x1f, and the non-ASCII
  // whitespace U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  strip,
  // int(): the same without \x1c-\x1f, which int() refuses.
  integer,
};

namespace detail {

inline bool ascii_space(unsigned char c, Whitespace kind) {
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  return kind == Whitespace::strip && c >= 0x1c && c <= 0x1f;
}

// Length of the non-ASCII whitespace character encoded at the start of `s`, else 0.
inline std::size_t unicode_space_prefix(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                    // U+2000-200A, 2028, 2029, 202F
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace detail

// `s` without whitespace at either end. Bytes that are not valid UTF-8 are never trimmed.
inline std::string_view strip(std::string_view s, Whitespace kind = Whitespace::strip) {
  while (!s.empty()) {
    if (detail::ascii_space(static_cast<unsigned char>(s.front()), kind)) {
      s.remove_prefix(1);
    } else if (std::size_t n = detail::unicode_space_prefix(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  while (!s.empty()) {
    if (detail::ascii_space(static_cast<unsigned char>(s.back()), kind)) {
      s.remove_suffix(1);
      continue;
    }
    std::size_t n = 0;
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
      if (s.size() >= len && detail::unicode_space_prefix(s.substr(s.size() - len)) == len) n = len;
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// The value of int(s) (base 10): surrounding whitespace, an optional "+" or "-", then ASCII
// digits with single "_" allowed between two digits. nullopt when the text is not of that
// form or the value does not fit 64 bits (Python would accept a larger one; no setting here
// needs it). Non-ASCII decimal digits, which int() would also accept, are refused.
inline std::optional<std::int64_t> parse_int(std::string_view s) {
  s = strip(s, Whitespace::integer);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  bool last_was_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!last_was_digit) return std::nullopt;
      last_was_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
    last_was_digit = true;
  }
  if (!last_was_digit) return std::nullopt;  // empty digits or a trailing "_"
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// ASCII letters lower-cased; other bytes unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ASCII letters upper-cased; other bytes unchanged.
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The number of code points of UTF-8 text (continuation bytes are not counted).
inline std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `count` code points of UTF-8 text (the whole text when it is shorter); a cut
// never splits a sequence.
inline std::string_view utf8_prefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < count; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Python's repr() of a text ('abc', "it's"), for messages. Bytes that are not UTF-8 are
// put between single quotes as they are.
inline std::string quoted(std::string_view value) {
  try {
    return json::py_repr(json::Value(std::string(value)));
  } catch (const std::exception&) {
    return "'" + std::string(value) + "'";
  }
}

}  // namespace text
