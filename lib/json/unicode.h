// UTF-8 code-point helpers behind the JSON and repr writers, shared by the other text code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point that starts at text[pos] and moves pos past it.
// Precondition: pos < text.size().
//
// Bytes that are not well-formed UTF-8 never fail: each maximal ill-formed subpart
// (a valid lead byte followed by as many valid continuation bytes as it had before the
// sequence broke off, or else one single byte) decodes to U+FFFD, the same replacement
// Python's bytes.decode("utf-8", "replace") makes. Encoded surrogates (ED A0..BF ..),
// overlong forms and code points above U+10FFFF are ill-formed in this sense.
char32_t next_code_point(std::string_view text, std::size_t& pos);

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
