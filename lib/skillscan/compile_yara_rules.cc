// compile_yara_rules RULES.yar OUT: compiles YARA source into libyara's saved-rules form, which
// the library embeds and loads at run time instead of compiling the source in every process.
// Run at build time, linked against the same libyara as the library.
#include <yara.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "lib/skillscan/yara_rules.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: compile_yara_rules RULES.yar OUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::cerr << argv[1] << ": cannot be read\n";
    return 1;
  }
  auto rules = skillscan::detail::compile_yara(source);
  if (!rules.ok()) {
    std::cerr << argv[1] << ": " << rules.error().message << "\n";
    return 1;
  }
  auto saved = skillscan::detail::save_yara(rules.value());
  yr_rules_destroy(rules.value());
  yr_finalize();
  if (!saved.ok()) {
    std::cerr << saved.error().message << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(saved.value().data(), static_cast<std::streamsize>(saved.value().size()));
  out.close();
  if (!out) {
    std::cerr << argv[2] << ": cannot be written\n";
    return 1;
  }
  return 0;
}
