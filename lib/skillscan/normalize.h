// Text normalisation ahead of signature matching. Internal to lib/skillscan.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skillscan::detail {

// Text that was encoded in the source (base64, hex or character codes) and decoded to readable text.
struct Decoded {
  int line = 1;            // line of the encoded run in the source
  std::string encoding;    // "base64", "hex" or "character-code"
  std::string text;        // itself normalised (without further decoding below the depth bound)
};

// The normalised form of one file's text:
//   - invalid UTF-8 bytes become U+FFFD, C0 controls other than tab and newline become spaces;
//   - NFKC, so full-width and other compatibility forms read as their plain letters;
//   - zero-width characters and bidirectional controls are removed from the text they split,
//     and each line that held some ends with a visible marker
//     " [[invisible:zero-width:N]]" / " [[invisible:bidi:N]]" (N characters on that line);
//     a byte-order mark at the very start is dropped silently;
//   - a run of Unicode tag characters (U+E0000..U+E007F) becomes "[[tags:<their ASCII>]]"
//     inline, and the line ends with " [[invisible:tag:N]]";
//   - with join_continuations, a line ending in a backslash is joined to the next one;
//   - readable base64 and hex runs, and lists of at least 8 printable character codes
//     ("99, 117, 114, 108"), are decoded into `decoded` (bounded in count and size).
// Line numbers refer to the source: line_at maps an offset in text back to its source line.
struct Normalized {
  std::string text;
  std::string lower;  // text with ASCII letters lowered, same offsets
  std::vector<std::pair<std::size_t, int>> line_starts;  // (offset in text, source line), ascending
  std::vector<Decoded> decoded;
  int invalid_bytes = 0;

  int line_at(std::size_t offset) const;
  // The text of the (joined) line that holds offset, without its newline.
  std::string_view line_text(std::size_t offset) const;
};

struct NormalizeOptions {
  bool join_continuations = false;
  int decode_depth = 2;              // decoded text is itself decoded down to this depth
  std::size_t max_decodes = 32;      // encoded runs decoded per call
  std::size_t max_encoded_run = 1 << 16;  // longer runs are not decoded
};

Normalized normalize(std::string_view bytes, const NormalizeOptions& options = {});

// Whether bytes look like a binary file (a NUL byte, or mostly invalid UTF-8, in the first 8 KiB).
bool looks_binary(std::string_view bytes);

}  // namespace skillscan::detail
