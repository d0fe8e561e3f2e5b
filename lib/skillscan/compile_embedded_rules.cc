// compile_embedded_rules yara RULES.yar OUT: YARA source into libyara's saved-rules form.
// compile_embedded_rules table RULES.yaml OUT: the YAML rule table into its checked JSON form.
// Run at build time, on the library's own reading code and the same libyara it links, so a
// process loads what this writes instead of compiling YARA source or parsing YAML.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "lib/skillscan/rules_table.h"
#include "lib/skillscan/yara_rules.h"

// After the JSON headers: yara.h defines a get_string macro that breaks them.
#include <yara.h>

namespace {

skillscan::Result<std::string> compiled_yara(const std::string& source) {
  auto rules = skillscan::detail::compile_yara(source);
  if (!rules.ok()) return rules.error();
  auto saved = skillscan::detail::save_yara(rules.value());
  yr_rules_destroy(rules.value());
  yr_finalize();
  return saved;
}

skillscan::Result<std::string> table_json(const std::string& yaml) {
  auto table = skillscan::detail::read_rule_table(yaml);
  if (!table.ok()) return table.error();
  return table.value().dump();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[1] : "";
  if (mode != "yara" && mode != "table") {
    std::cerr << "usage: compile_embedded_rules yara|table INPUT OUT\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << argv[2] << ": cannot be read\n";
    return 1;
  }
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto out = mode == "yara" ? compiled_yara(source) : table_json(source);
  if (!out.ok()) {
    std::cerr << argv[2] << ": " << out.error().message << "\n";
    return 1;
  }
  std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
  file.write(out.value().data(), static_cast<std::streamsize>(out.value().size()));
  file.close();
  if (!file) {
    std::cerr << argv[3] << ": cannot be written\n";
    return 1;
  }
  return 0;
}
