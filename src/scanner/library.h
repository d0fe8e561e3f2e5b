// The scanner of the skill scanner library behind the Scanner seam (create_scanner uses it).
#pragma once

#include <memory>
#include <vector>

#include "lib/skillscan/scanner.h"
#include "src/scanner/scan.h"

namespace velmaris::scanner {

// A Scanner over the library's scanner with these analysers, in order. Its scan() throws
// std::runtime_error with the library's message when the library fails; a library finding's
// empty rule_id, category, title or file_path counts as absent.
std::unique_ptr<Scanner> library_scanner(std::vector<std::unique_ptr<skillscan::Analyzer>> analyzers);

}  // namespace velmaris::scanner
