// Bolt message framing: each message is sent as chunks of at most 65,535 bytes, each with a
// big-endian u16 length, and ends with an empty chunk (00 00). An empty chunk between messages
// is a keep-alive (NOOP) and carries nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "lib/bolt/error.h"
#include "lib/bolt/value.h"

namespace bolt {

inline constexpr std::size_t kMaxChunk = 0xFFFF;

// Appends `message` to `out` as chunks of at most `max_chunk` bytes (1..65,535) and the end
// marker.
void write_chunked(Bytes& out, std::span<const std::uint8_t> message,
                   std::size_t max_chunk = kMaxChunk);

// Reassembles messages from bytes received in any split. Not thread-safe.
class ChunkReader {
 public:
  // A message larger than `max_message` bytes is refused (the stream is then broken).
  explicit ChunkReader(std::size_t max_message = 512u << 20) : max_message_(max_message) {}

  // Takes the next received bytes. Fails when a message grows beyond the limit; the reader
  // then stays failed and every later feed fails too.
  Status feed(std::span<const std::uint8_t> bytes);

  // The next complete message, oldest first; false when none is complete yet.
  bool next(Bytes& message);

  // Whether bytes of an unfinished message (or chunk header) are held.
  bool mid_message() const { return have_header_ != 0 || chunk_left_ != 0 || !current_.empty(); }
  std::size_t keep_alives() const { return keep_alives_; }

 private:
  std::size_t max_message_;
  std::deque<Bytes> ready_;
  Bytes current_;
  std::uint8_t header_[2] = {0, 0};
  int have_header_ = 0;        // bytes of the length header read so far
  std::size_t chunk_left_ = 0; // bytes of the current chunk still to come
  std::size_t keep_alives_ = 0;
  bool failed_ = false;
};

}  // namespace bolt
