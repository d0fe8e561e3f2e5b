// Internal: the rank table and the byte-level merge of one pre-tokenised piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tokenizer::detail {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

/// Byte strings by rank, and ranks by byte string. Refers to (does not copy) the token
/// bytes and offsets it is built from; they must outlive the table.
class RankTable {
 public:
  RankTable() = default;
  /// `offsets` holds count + 1 little-endian 32-bit offsets into `bytes`: token r is
  /// bytes[offsets[r], offsets[r + 1]). Every single byte must be a token.
  RankTable(const char* bytes, const unsigned char* offsets, std::uint32_t count);

  std::size_t size() const { return count_; }
  std::string_view token(std::uint32_t rank) const;
  /// The rank of `bytes`, or kNoRank if it is not a token.
  std::uint32_t find(std::string_view bytes) const;
  std::uint32_t byte_rank(unsigned char b) const { return byte_rank_[b]; }

 private:
  std::uint32_t offset(std::uint32_t rank) const;

  const char* bytes_ = nullptr;
  const unsigned char* offsets_ = nullptr;
  std::uint32_t count_ = 0;
  int shift_ = 64;
  // Open addressing, linear probing: high half a tag of the hash, low half rank + 1 (0: empty).
  std::vector<std::uint64_t> slots_;
  std::array<std::uint32_t, 256> byte_rank_{};
};

/// Working memory for merges, reused from piece to piece by one caller.
struct BpeScratch {
  std::vector<std::uint32_t> a, b, c, d;
  std::vector<std::uint64_t> heap;
};

/// Appends the tokens of `piece` (non-empty) to `out`: starting from single bytes, the
/// adjacent pair whose concatenation has the lowest rank is merged, the leftmost on a tie,
/// until no adjacent pair is a token.
void encode_piece(const RankTable& table, std::string_view piece, std::vector<std::uint32_t>& out,
                  BpeScratch& scratch);

/// The two merge strategies behind encode_piece, which must give the same tokens: a scan for
/// the lowest pair (quadratic, fastest on short pieces) and a heap with a linked list
/// (n log n, for long pieces).
void merge_by_scan(const RankTable& table, std::string_view piece, std::vector<std::uint32_t>& out,
                   BpeScratch& scratch);
void merge_by_heap(const RankTable& table, std::string_view piece, std::vector<std::uint32_t>& out,
                   BpeScratch& scratch);

}  // namespace tokenizer::detail
