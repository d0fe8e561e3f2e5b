/*
 * Builds a hash index over a packed table of token byte strings and uses it to split one piece
 * into tokens by repeatedly merging the lowest-ranked adjacent pair. RankTable maps ranks to bytes
 * through little-endian offsets, and bytes to ranks through an open-addressing table keyed by
 * hash_bytes. encode_piece handles single bytes and whole-piece tokens directly. It hands shorter
 * pieces to merge_by_scan and longer ones to merge_by_heap. Both merges keep their arrays in the
 * caller's BpeScratch, so one scratch must not serve two merges at once.
 */
#include "lib/tokenizer/bpe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace tokenizer::detail {
namespace {

// Pieces up to this length are merged by scanning; longer ones through the heap.
constexpr std::size_t kScanLimit = 64;

// Packs the last n (fewer than 8) bytes into a word, first byte lowest, with the rest zero-filled;
// "ab" gives 0x6261.
std::uint64_t load_tail(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return w;
}

// Mixes in full 8-byte words read with memcpy (native byte order, no alignment needed), then the
// zero-filled tail. The length enters the seed, so texts that differ only by trailing zero bytes,
// such as "a" and "a\0", start from different states.
std::uint64_t hash_bytes(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = std::rotl(h ^ w, 23) * 0xBF58476D1CE4E5B9ull;
    p += 8;
    n -= 8;
  }
  h = (h ^ load_tail(p, n)) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h * 0x9E3779B97F4A7C15ull;
}

}  // namespace

RankTable::RankTable(const char* bytes, const unsigned char* offsets, std::uint32_t count)
    : bytes_(bytes), offsets_(offsets), count_(count) {
  // Picks the smallest power of two, at least 16, that is no less than 2.5 times the count, so the
  // table is at most 40% full and every probe meets an empty slot. For example, 100 tokens give
  // 250, hence 256 slots (bits 8).
  int bits = 4;
  while ((std::size_t{1} << bits) < static_cast<std::size_t>(count) * 5 / 2) ++bits;
  // The top bits of a hash pick the home slot.
  shift_ = 64 - bits;
  slots_.assign(std::size_t{1} << bits, 0);
  const std::uint64_t mask = slots_.size() - 1;
  byte_rank_.fill(kNoRank);
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::string_view t = token(r);
    const std::uint64_t h = hash_bytes(t);
    std::uint64_t i = h >> shift_;
    while (slots_[i] != 0) i = (i + 1) & mask;
    // Stores the hash's high 32 bits as a tag and rank + 1 below it, so a filled slot is never 0,
    // which marks empty.
    slots_[i] = (h & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(r) + 1);
    // Remembers each one-byte token's rank as a starting part for the merges; a later duplicate
    // overwrites an earlier one.
    if (t.size() == 1) byte_rank_[static_cast<unsigned char>(t[0])] = r;
  }
  // All 256 byte values need a rank, since merges begin from single bytes and a byte without one
  // could not be emitted.
  for (const std::uint32_t r : byte_rank_) {
    if (r == kNoRank) throw std::logic_error("tokenizer: a single byte is not a token");
  }
}

std::uint32_t RankTable::offset(std::uint32_t rank) const {
  // Reads the four bytes one at a time, little-endian, so the offsets need no alignment.
  const unsigned char* p = offsets_ + static_cast<std::size_t>(rank) * 4;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string_view RankTable::token(std::uint32_t rank) const {
  // Offset rank + 1 is read too, so rank must be below count.
  const std::uint32_t begin = offset(rank);
  return {bytes_ + begin, offset(rank + 1) - begin};
}

std::uint32_t RankTable::find(std::string_view bytes) const {
  const std::uint64_t h = hash_bytes(bytes);
  const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
  const std::uint64_t mask = slots_.size() - 1;
  // Linear probing from the home slot. The tag check skips most byte comparisons, and the first
  // empty slot ends the search because insertion fills slots without gaps from a key's home slot.
  for (std::uint64_t i = h >> shift_;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return kNoRank;
    if ((slot & 0xFFFFFFFF00000000ull) == tag) {
      // Undoes the + 1 added on insertion.
      const auto rank = static_cast<std::uint32_t>(slot) - 1;
      if (token(rank) == bytes) return rank;
    }
  }
}

void merge_by_scan(const RankTable& table, std::string_view piece, std::vector<std::uint32_t>& out,
                   BpeScratch& scratch) {
  // Part i is piece[start[i], start[i + 1]) with token tok[i]; pair[i] is the rank of parts
  // i and i + 1 joined.
  auto& start = scratch.a;
  auto& tok = scratch.b;
  auto& pair = scratch.c;
  const std::size_t n = piece.size();
  // Every byte starts as its own part, giving n + 1 starts and n tokens; pair has room for n
  // entries, but only the first parts - 1 are live.
  start.resize(n + 1);
  tok.resize(n);
  pair.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    start[i] = static_cast<std::uint32_t>(i);
    tok[i] = table.byte_rank(static_cast<unsigned char>(piece[i]));
  }
  start[n] = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i + 1 < n; ++i) pair[i] = table.find(piece.substr(i, 2));
  const auto joined = [&](std::size_t i) { return table.find(piece.substr(start[i], start[i + 2] - start[i])); };

  std::size_t parts = n;
  // Each round merges the lowest-ranked live pair. The strict < keeps the leftmost of equal ranks,
  // and kNoRank, the largest value, ends the loop when no pair is a token.
  while (parts > 1) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < parts; ++i) {
      if (pair[i] < pair[best]) best = i;
    }
    const std::uint32_t rank = pair[best];
    if (rank == kNoRank) break;
    tok[best] = rank;
    // Removes start[best + 1] and moves the later tok and pair entries down one place. For "abcd"
    // merged at 1, the starts 0,1,2,3,4 become 0,1,3,4.
    std::copy(start.begin() + static_cast<std::ptrdiff_t>(best) + 2, start.begin() + static_cast<std::ptrdiff_t>(parts) + 1,
              start.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    std::copy(tok.begin() + static_cast<std::ptrdiff_t>(best) + 2, tok.begin() + static_cast<std::ptrdiff_t>(parts),
              tok.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    if (best + 2 < parts) {
      std::copy(pair.begin() + static_cast<std::ptrdiff_t>(best) + 2, pair.begin() + static_cast<std::ptrdiff_t>(parts) - 1,
                pair.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    --parts;
    // Only the pairs touching the new part change, the one on its left and the one on its right,
    // and both are recomputed from the new starts.
    if (best > 0) pair[best - 1] = joined(best - 1);
    if (best + 1 < parts) pair[best] = joined(best);
  }
  out.insert(out.end(), tok.begin(), tok.begin() + static_cast<std::ptrdiff_t>(parts));
}

void merge_by_heap(const RankTable& table, std::string_view piece, std::vector<std::uint32_t>& out,
                   BpeScratch& scratch) {
  // Parts form a linked list over the byte positions where they start; next[i] is the start of
  // the part after the one starting at i (n at the end), prev[i] the one before. pair[i] is
  // the rank of the part at i joined with its successor. The heap holds (rank, start) keys,
  // smallest first, so equal ranks pop leftmost first; a key is stale once pair[start] has
  // changed, and the part that held it has been absorbed when tok[start] is kNoRank.
  auto& next = scratch.a;
  auto& prev = scratch.b;
  auto& pair = scratch.c;
  auto& tok = scratch.d;
  auto& heap = scratch.heap;
  const auto n = static_cast<std::uint32_t>(piece.size());
  next.resize(n);
  prev.resize(n);
  pair.resize(n);
  tok.resize(n);
  heap.clear();
  // Rank goes in the high half and position in the low half, so the min-heap orders by rank and
  // then by leftmost position.
  const auto key = [](std::uint32_t rank, std::uint32_t at) { return static_cast<std::uint64_t>(rank) << 32 | at; };
  const auto joined = [&](std::uint32_t at) {
    const std::uint32_t after = next[at];
    if (after >= n) return kNoRank;
    const std::uint32_t end = next[after];
    return table.find(piece.substr(at, end - at));
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;  // wraps to 0xFFFFFFFF for the first part: none
    tok[i] = table.byte_rank(static_cast<unsigned char>(piece[i]));
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    pair[i] = table.find(piece.substr(i, 2));
    if (pair[i] != kNoRank) heap.push_back(key(pair[i], i));
  }
  // The last byte has no successor to join.
  pair[n - 1] = kNoRank;
  std::make_heap(heap.begin(), heap.end(), std::greater<>());

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const std::uint64_t top = heap.back();
    heap.pop_back();
    const auto rank = static_cast<std::uint32_t>(top >> 32);
    const auto at = static_cast<std::uint32_t>(top);
    // Lazy deletion: keys for absorbed parts, or for pairs recomputed since they were pushed, are
    // dropped here rather than removed from the heap.
    if (tok[at] == kNoRank || pair[at] != rank) continue;
    // The right part is absorbed into the left, so the part starting at 0 is never absorbed and
    // the final walk from 0 reaches every surviving part.
    const std::uint32_t absorbed = next[at];
    tok[at] = rank;
    tok[absorbed] = kNoRank;
    pair[absorbed] = kNoRank;
    next[at] = next[absorbed];
    if (next[at] < n) prev[next[at]] = at;
    pair[at] = joined(at);
    if (pair[at] != kNoRank) {
      heap.push_back(key(pair[at], at));
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
    const std::uint32_t before = prev[at];
    // The first part's prev wrapped past n, so this test also covers having no left neighbour.
    if (before < n) {
      pair[before] = joined(before);
      if (pair[before] != kNoRank) {
        heap.push_back(key(pair[before], before));
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    }
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) out.push_back(tok[i]);
}

void encode_piece(const RankTable& table, std::string_view piece, std::vector<std::uint32_t>& out,
                  BpeScratch& scratch) {
  // One byte is always a token, as the table's constructor requires.
  if (piece.size() == 1) {
    out.push_back(table.byte_rank(static_cast<unsigned char>(piece[0])));
    return;
  }
  // A piece that is itself a token is emitted as one rank without merging.
  if (const std::uint32_t whole = table.find(piece); whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  // kScanLimit sends short pieces to the quadratic scan and longer ones to the heap.
  if (piece.size() <= kScanLimit) {
    merge_by_scan(table, piece, out, scratch);
  } else {
    merge_by_heap(table, piece, out, scratch);
  }
}

}  // namespace tokenizer::detail
