#include "lib/json/unicode.h"

#include <algorithm>
#include <iterator>

namespace json::detail {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos, Utf8Rule rule) {
  const std::size_t start = pos;
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  const bool well_formed = rule == Utf8Rule::well_formed;

  // The lead byte fixes the length and, for well-formed text, the range allowed for the
  // second byte; later bytes are always 80..BF.
  int continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp = 0;
  if (lead >= (well_formed ? 0xC2 : 0xC0) && lead <= 0xDF) {
    continuation = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    cp = lead & 0x0Fu;
    if (well_formed && lead == 0xE0) low = 0xA0;
    if (well_formed && lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= (well_formed ? 0xF4 : 0xF7)) {
    continuation = 3;
    cp = lead & 0x07u;
    if (well_formed && lead == 0xF0) low = 0x90;
    if (well_formed && lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  for (int i = 0; i < continuation; ++i) {
    const bool fits = pos < text.size() && static_cast<unsigned char>(text[pos]) >= low &&
                      static_cast<unsigned char>(text[pos]) <= high;
    if (!fits) {
      // Well-formed: the byte starts the next item. Bit pattern: only the lead is consumed.
      if (!well_formed) pos = start + 1;
      return std::nullopt;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos]) & 0x3Fu);
    ++pos;
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Non-printable code points above U+00FF, sorted: format characters, space, line and
// paragraph separators, surrogates, private use (including all of planes 15 and 16), the
// noncharacters U+FDD0..FDEF, and the unassigned planes 4 to 13 and parts of plane 14.
// The format characters follow Unicode 15, a superset of earlier versions (those added
// since were unassigned, so non-printable, before).
constexpr Range kNonPrintable[] = {
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
    {0xE0000, 0xE00FF}, {0xE01F0, 0xEFFFF}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp < 0x7F) return true;
  if (cp == 0xA0 || cp == 0xAD) return false;
  if (cp < 0x100) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF of every plane
  if (cp > 0x10FFFF) return false;
  const auto it = std::upper_bound(
      std::begin(kNonPrintable), std::end(kNonPrintable), cp,
      [](char32_t value, const Range& range) { return value < range.first; });
  return it == std::begin(kNonPrintable) || cp > std::prev(it)->last;
}

}  // namespace json::detail
