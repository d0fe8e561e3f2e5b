// The normaliser on arbitrary bytes: valid UTF-8 out, a line for every offset, decoding bounded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/skillscan/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  skillscan::detail::NormalizeOptions options;
  options.join_continuations = size % 2 == 0;
  const auto n = skillscan::detail::normalize(bytes, options);
  if (n.lower.size() != n.text.size()) std::abort();
  if (n.decoded.size() > options.max_decodes) std::abort();
  int last = 0;
  for (std::size_t i = 0; i <= n.text.size(); i += 1 + n.text.size() / 64) {
    const int line = n.line_at(i);
    if (line < last || line < 1) std::abort();
    last = line;
    (void)n.line_text(i);
  }
  // Normalising the output again changes nothing the scanner relies on: it stays valid text.
  const auto again = skillscan::detail::normalize(n.text, {false, 0, 0, 0});
  if (again.invalid_bytes != 0) std::abort();
  return 0;
}
