// Internal: the layout of the embedded vocabulary table, shared by the build-time compiler
// (vocabulary_compiler.cc) and the library that reads it.
//
// All integers are unsigned 32-bit little-endian:
//   magic (8 bytes) | n (ranks 0..n-1) | s (special tokens)
//   | offset[0..n] (token r is bytes[offset[r], offset[r+1]))
//   | bytes[offset[n]]
//   | s times: id | length | text
#pragma once

#include <string_view>

namespace tokenizer::detail {

inline constexpr std::string_view kVocabularyMagic{"VLMBPE1\n", 8};

}  // namespace tokenizer::detail

// The table as linked into the binary; [vocabulary, vocabulary_end) is read-only and
// valid for the whole life of the process.
extern "C" const unsigned char velmaris_tokenizer_vocabulary[];
extern "C" const unsigned char velmaris_tokenizer_vocabulary_end[];
