# cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DSYMBOL=<name> -P embed.cmake
# Writes a C++ source defining `extern const std::string_view skillscan::detail::<SYMBOL>`
# over the bytes of INPUT, so rule files are part of the binary and nothing is read at run time.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
math(EXPR _size "${_len} / 2")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed.cmake.\n#include <string_view>\n"
  "namespace skillscan::detail {\nnamespace { const char kBytes[] = {${_bytes} '\\0'}; }\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(kBytes, ${_size});\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
