// UTF-8 code-point helpers behind the JSON and repr writers, shared by the other text code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace json::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// Which byte sequences a decoder takes as one code point.
enum class Utf8Rule {
  // Unicode's well-formed sequences (table 3-7): encoded surrogates (ED A0..BF ..), overlong
  // forms and code points above U+10FFFF are ill-formed. A failure consumes the maximal
  // ill-formed subpart: a valid lead byte followed by as many valid continuation bytes as
  // it had before the sequence broke off, or else one single byte.
  well_formed,
  // Only the bit patterns: a lead byte C0..F7 and as many continuation bytes 80..BF as it
  // announces, so overlong forms, surrogates and values up to 0x1FFFFF are taken. A failure
  // (a byte that leads nothing, a sequence broken off or cut by the end) consumes one byte.
  // The search texts count characters and terms this way.
  bit_pattern,
};

// Decodes the code point that starts at text[pos] and moves pos past it; nullopt for bytes
// that are not one under `rule`, with pos moved past what the rule consumes for a failure.
// Precondition: pos < text.size().
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos,
                                    Utf8Rule rule = Utf8Rule::well_formed);

// decode_utf8 under the well-formed rule, where each maximal ill-formed subpart decodes to
// U+FFFD: the same replacement Python's bytes.decode("utf-8", "replace") makes. Never fails.
inline char32_t next_code_point(std::string_view text, std::size_t& pos) {
  return decode_utf8(text, pos).value_or(kReplacement);
}

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// Whether Python's str.isprintable() holds for the one-character string chr(cp).
//
// Exact for every code point that Unicode assigns (checked against python3 over the
// whole code space): non-printable are the controls (Cc), format characters (Cf),
// surrogates (Cs), private use (Co), line and paragraph separators (Zl, Zp) and every
// space separator (Zs) except U+0020. Of the unassigned code points (Cn), which Python
// also counts as non-printable, only the noncharacters, planes 4 to 13 and the unassigned
// parts of plane 14 are known here; any other unassigned code point counts as printable.
bool is_printable(char32_t cp);

}  // namespace json::detail
