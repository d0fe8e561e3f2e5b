// The BERT uncased WordPiece tokenizer of all-MiniLM-L6-v2, id for id the same as the Hugging
// Face `tokenizers` pipeline that sentence-transformers runs for this model (its
// tokenizer.json: BertNormalizer with text cleaning, CJK spacing, accent stripping and
// lower-casing; BertPreTokenizer; WordPiece with "##" and [UNK] for words over 100
// characters; [CLS] ... [SEP]; truncation to the model's limit).
//
// Character data comes from utf8proc; where the reference's older Unicode tables classify a
// character otherwise, unicode_exceptions.h says so and wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/embedding/result.h"

namespace embedding {

/// The model's input length limit in tokens, [CLS] and [SEP] included.
inline constexpr std::size_t kMaxTokens = 256;

class WordPieceTokenizer {
 public:
  /// A tokenizer over the vocabulary text of vocab.txt (one token a line, the id is the line
  /// number from 0; a trailing "\r" is not part of the token). Fails when a line repeats or
  /// one of [PAD], [UNK], [CLS], [SEP], [MASK] is missing.
  static Result<WordPieceTokenizer> from_vocabulary(std::string_view text);

  /// The ids of `text` as the model takes them: [CLS], the word pieces, [SEP], at most
  /// `max_tokens` in all (at least 2). Any byte string is accepted: each ill-formed UTF-8
  /// sequence stands for U+FFFD, which the text cleaning drops. [PAD], [UNK], [CLS], [SEP] and
  /// [MASK] written in the text, exactly so, are those tokens, as in the reference.
  std::vector<std::int32_t> encode(std::string_view text, std::size_t max_tokens = kMaxTokens) const;

  std::size_t size() const { return tokens_.size(); }
  std::int32_t cls_id() const { return cls_; }
  std::int32_t sep_id() const { return sep_; }
  std::int32_t unk_id() const { return unk_; }

  WordPieceTokenizer(WordPieceTokenizer&&) noexcept = default;
  WordPieceTokenizer& operator=(WordPieceTokenizer&&) noexcept = default;

 private:
  WordPieceTokenizer() = default;
  void encode_word(std::u32string_view word, std::string& scratch, std::vector<std::int32_t>& out) const;

  std::unique_ptr<const std::string> text_;                   // the vocabulary text the views point into
  // The tokens by key: a token that starts a word by its text, a "##x" token by "x". Open
  // addressing in one array, built without an allocation per token (a process embedding one
  // prompt builds it once).
  struct Slot {
    std::uint32_t hash = 0;
    std::int32_t id = -1;  // -1: empty
  };
  static std::uint32_t hash(bool continuation, std::string_view key);
  std::int32_t find(bool continuation, std::string_view key) const;
  bool insert(bool continuation, std::string_view key, std::int32_t id);  // false: there already

  std::vector<std::string_view> tokens_;                      // by id
  std::vector<Slot> slots_;                                   // a power of two, at most half full
  std::size_t longest_ = 0;                                   // bytes of the longest token
  std::int32_t pad_ = 0, unk_ = 0, cls_ = 0, sep_ = 0, mask_ = 0;
};

namespace detail {

/// The reference's normalization of one text without special tokens, as code points: control
/// characters dropped, whitespace made ' ', CJK ideographs spaced, NFD, nonspacing marks
/// dropped, lower-cased.
std::u32string normalize(std::u32string_view text);

/// `bytes` as code points; each maximal ill-formed UTF-8 subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

bool is_punctuation(char32_t c);
bool is_whitespace(char32_t c);

}  // namespace detail
}  // namespace embedding
