// Build-time tool: turns the npm tiktoken package's cl100k_base.json into the compact table
// that velmaris embeds, and writes the C++ source that embeds it.
//
//   vocabulary_compiler <cl100k_base.json> <out.bin> <out.cc>
//
// The input holds "bpe_ranks": lines of "<marker> <first rank> <base64 token> <base64 token>...",
// ranks counting up from the first, and "special_tokens": {text: id}. The output layout is
// described in vocabulary.h. Exits 1 with a message on standard error if the input is not a
// complete vocabulary: ranks 0..n-1 each exactly once, no token twice, every single byte a token.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/tokenizer/vocabulary.h"

namespace {

std::string decode_base64(std::string_view text) {
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return v;
  }();
  if (text.empty() || text.size() % 4 != 0) throw std::runtime_error("bad base64 token '" + std::string(text) + "'");
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) throw std::runtime_error("bad base64 padding in '" + std::string(text) + "'");
      ++padding;
      bits <<= 6;
    } else {
      const int v = kValue[static_cast<unsigned char>(c)];
      if (v < 0 || padding != 0) throw std::runtime_error("bad base64 token '" + std::string(text) + "'");
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (padding > 2) throw std::runtime_error("bad base64 padding in '" + std::string(text) + "'");
  out.resize(out.size() - padding);
  return out;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

std::string compile(const std::string& json_text) {
  const auto doc = nlohmann::json::parse(json_text);
  const std::string& ranks_text = doc.at("bpe_ranks").get_ref<const std::string&>();

  std::vector<std::string> tokens;  // by rank
  std::vector<bool> seen;
  std::istringstream lines(ranks_text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string marker;
    std::uint64_t rank = 0;
    if (!(fields >> marker >> rank)) throw std::runtime_error("bad bpe_ranks line");
    std::string token;
    while (fields >> token) {
      if (rank >= 1'000'000) throw std::runtime_error("rank out of range");
      if (tokens.size() <= rank) {
        tokens.resize(rank + 1);
        seen.resize(rank + 1);
      }
      if (seen[rank]) throw std::runtime_error("rank " + std::to_string(rank) + " given twice");
      seen[rank] = true;
      tokens[rank] = decode_base64(token);
      ++rank;
    }
  }
  for (std::size_t r = 0; r < tokens.size(); ++r) {
    if (!seen[r]) throw std::runtime_error("rank " + std::to_string(r) + " is missing");
  }
  std::set<std::string_view> distinct(tokens.begin(), tokens.end());
  if (distinct.size() != tokens.size()) throw std::runtime_error("a token is given twice");
  for (int b = 0; b < 256; ++b) {
    if (!distinct.contains(std::string(1, static_cast<char>(b)))) {
      throw std::runtime_error("byte " + std::to_string(b) + " is not a token");
    }
  }

  std::map<std::uint32_t, std::string> specials;
  for (const auto& [text, id] : doc.at("special_tokens").items()) {
    const auto value = id.get<std::uint32_t>();
    if (value < tokens.size()) throw std::runtime_error("special token " + text + " collides with a rank");
    if (!specials.emplace(value, text).second) throw std::runtime_error("special id given twice");
  }

  std::string out(tokenizer::detail::kVocabularyMagic);
  put_u32(out, static_cast<std::uint32_t>(tokens.size()));
  put_u32(out, static_cast<std::uint32_t>(specials.size()));
  std::uint32_t offset = 0;
  for (const auto& t : tokens) {
    put_u32(out, offset);
    offset += static_cast<std::uint32_t>(t.size());
  }
  put_u32(out, offset);
  for (const auto& t : tokens) out += t;
  for (const auto& [id, text] : specials) {
    put_u32(out, id);
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
  }
  return out;
}

// The source that places the table in the read-only data of the binary, by the assembler's
// .incbin, so compiling it costs nothing however large the table is.
std::string embedding_source(const std::filesystem::path& bin) {
  std::string path;
  for (const char c : std::filesystem::absolute(bin).string()) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  std::string s;
  s += "// Generated by lib/tokenizer/vocabulary_compiler.cc; do not edit.\n";
  s += "asm(\".section .rodata\\n\"\n";
  s += "    \".global velmaris_tokenizer_vocabulary\\n\"\n";
  s += "    \".type velmaris_tokenizer_vocabulary, @object\\n\"\n";
  s += "    \".balign 16\\n\"\n";
  s += "    \"velmaris_tokenizer_vocabulary:\\n\"\n";
  s += "    \".incbin \\\"" + path + "\\\"\\n\"\n";
  s += "    \".global velmaris_tokenizer_vocabulary_end\\n\"\n";
  s += "    \"velmaris_tokenizer_vocabulary_end:\\n\"\n";
  s += "    \".byte 0\\n\"\n";
  s += "    \".previous\\n\");\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vocabulary_compiler <cl100k_base.json> <out.bin> <out.cc>\n";
    return 2;
  }
  try {
    write_file(argv[2], compile(read_file(argv[1])));
    write_file(argv[3], embedding_source(argv[2]));
  } catch (const std::exception& e) {
    std::cerr << "vocabulary_compiler: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
