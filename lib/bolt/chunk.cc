#include "lib/bolt/chunk.h"

#include <algorithm>
#include <string>

namespace bolt {

void write_chunked(Bytes& out, std::span<const std::uint8_t> message, std::size_t max_chunk) {
  // Encodes and decodes Bolt chunk framing. write_chunked splits a message into length-prefixed
  // chunks and ends it with 00 00. ChunkReader::feed is a byte-at-a-time state machine that
  // rebuilds messages from input split in any way and queues them for next to hand out in order.
  max_chunk = std::clamp<std::size_t>(max_chunk, 1, kMaxChunk);
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t n = std::min(max_chunk, message.size() - pos);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(pos),
               message.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  out.push_back(0);
  out.push_back(0);
}

Status ChunkReader::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return Error::connection("the Bolt stream is broken (an earlier message was refused)");
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (chunk_left_ > 0) {
      const std::size_t n = std::min(chunk_left_, bytes.size() - pos);
      // The limit is checked before copying, so current_ never grows beyond max_message_.
      if (current_.size() + n > max_message_) {
        failed_ = true;
        return Error::connection("a Bolt message exceeds " + std::to_string(max_message_) + " bytes");
      }
      current_.insert(current_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
      chunk_left_ -= n;
      continue;
    }
    // A header can be split across two feed calls; have_header_ and header_ carry the first byte
    // over to the next call.
    header_[have_header_++] = bytes[pos++];
    if (have_header_ < 2) continue;
    have_header_ = 0;
    const std::size_t size = (std::size_t{header_[0]} << 8) | header_[1];
    if (size > 0) {
      chunk_left_ = size;
    } else if (current_.empty()) {
      ++keep_alives_;
    } else {
      ready_.push_back(std::move(current_));
      // A moved-from vector is not guaranteed empty, so it is cleared before the next message
      // builds up.
      current_.clear();
    }
  }
  return {};
}

bool ChunkReader::next(Bytes& message) {
  if (ready_.empty()) return false;
  message = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

}  // namespace bolt
