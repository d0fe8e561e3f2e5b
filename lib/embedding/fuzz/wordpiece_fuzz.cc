// libFuzzer target: the WordPiece tokenizer on arbitrary bytes, with the real vocabulary
// (VELMARIS_FUZZ_VOCAB names its vocab.txt; fuzz/run sets it).
//
// Any input gives [CLS] ... [SEP] within the limit, every id in the vocabulary, and a shorter
// limit gives a prefix of the same ids: truncation never changes what comes before the cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/embedding/wordpiece.h"

namespace {

const embedding::WordPieceTokenizer& tokenizer() {
  static const embedding::WordPieceTokenizer* t = [] {
    const char* path = std::getenv("VELMARIS_FUZZ_VOCAB");
    if (path == nullptr) {
      std::fprintf(stderr, "wordpiece_fuzz: set VELMARIS_FUZZ_VOCAB to a vocab.txt\n");
      std::abort();
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = embedding::WordPieceTokenizer::from_vocabulary(text);
    if (!r.ok()) {
      std::fprintf(stderr, "wordpiece_fuzz: %s\n", r.error().message.c_str());
      std::abort();
    }
    return new embedding::WordPieceTokenizer(std::move(r).value());
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& t = tokenizer();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = t.encode(text);
  if (ids.size() < 2 || ids.size() > embedding::kMaxTokens || ids.front() != t.cls_id() || ids.back() != t.sep_id()) {
    std::abort();
  }
  for (const auto id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= t.size()) std::abort();
  }
  const std::size_t limit = 2 + (size == 0 ? 0 : data[0] % 24);
  const auto cut = t.encode(text, limit);
  const std::size_t kept = std::min(limit, ids.size()) - 1;
  if (cut.size() != kept + 1 || cut.back() != t.sep_id() || !std::equal(cut.begin(), cut.end() - 1, ids.begin())) {
    std::abort();
  }
  return 0;
}
