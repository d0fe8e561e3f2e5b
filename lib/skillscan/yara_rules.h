// YARA rules from their source or from their compiled form, shared by the library and the
// build-time tool that compiles the embedded rules. Internal to lib/skillscan.
#pragma once

#include <string>
#include <string_view>

#include "lib/skillscan/scanner.h"

struct YR_RULES;

namespace skillscan::detail {

// Compiles YARA source; the Error names each failing line. Starts libyara on first use.
Result<YR_RULES*> compile_yara(std::string_view source);

// The compiled form of rules (libyara's saved-rules format, read back only by the same libyara
// version).
Result<std::string> save_yara(YR_RULES* rules);

// Rules from save_yara's output; an Error when the bytes are not rules this libyara reads.
// Starts libyara on first use.
Result<YR_RULES*> load_yara(std::string_view compiled);

}  // namespace skillscan::detail
