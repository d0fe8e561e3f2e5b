// The behavioural analyser of a build without tree-sitter (VELMARIS_BEHAVIORAL=OFF).
#include "lib/skillscan/scanner.h"

namespace skillscan {

Result<std::unique_ptr<Analyzer>> make_behavioral_analyzer(bool /*use_static_analysis*/) {
  return Error{"behavioral analyzer unavailable: this build has no tree-sitter (VELMARIS_BEHAVIORAL=OFF)"};
}

}  // namespace skillscan
