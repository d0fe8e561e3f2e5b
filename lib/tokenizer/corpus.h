// Test and benchmark support (not part of velmaris): a seeded corpus of texts that exercises
// every branch of the cl100k_base pattern, and the files through which Python tiktoken is
// given the same vocabulary and texts (read by tiktoken_peer.py).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/tokenizer/tokenizer.h"

namespace tokenizer::testing {

struct Document {
  std::string kind;  // which generator made it, for failure messages
  std::string text;  // well-formed UTF-8
};

/// Documents of every kind, together at least `min_bytes` long, then a sweep over the code
/// points and the added letters and numbers of unicode_additions.h. The same seed gives the same
/// documents on every machine.
std::vector<Document> generate_corpus(std::uint64_t seed, std::size_t min_bytes);

/// Writes the encoding's ranks in tiktoken's file format: one "<base64 bytes> <rank>" line per
/// rank, in rank order.
void write_tiktoken_file(const Encoding& encoding, const std::filesystem::path& path);

/// Little-endian 32-bit framing of the files exchanged with tiktoken_peer.py.
void put_u32(std::string& out, std::uint32_t v);
std::uint32_t get_u32(const std::string& in, std::size_t& at);
std::string get_bytes(const std::string& in, std::size_t& at);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace tokenizer::testing
