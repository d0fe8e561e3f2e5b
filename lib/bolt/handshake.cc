/*
 * Runs the Bolt handshake without I/O: handshake_request builds the opening bytes, and
 * HandshakeReader::feed appends server bytes to buffer_ and reparses the whole buffer with parse()
 * on each call until the answer is decided. parse() tells three answers apart by their first four
 * bytes: HTTP text, the manifest marker followed by a VarInt count of version ranges and a
 * capability VarInt, or a plain four-byte version. Once done or failed, progress_ stays fixed and
 * later feeds return it unchanged.
 */
#include "lib/bolt/handshake.h"

#include <optional>

namespace bolt {

namespace {

constexpr std::uint8_t kMagic[4] = {0x60, 0x60, 0xB0, 0x17};
constexpr std::uint8_t kManifestV1[4] = {0x00, 0x00, 0x01, 0xFF};
constexpr std::uint8_t kHttp[4] = {'H', 'T', 'T', 'P'};
constexpr std::size_t kMaxRanges = 256;  // far above what any server offers

// Reads a VarInt (7 bits a byte, least significant first) at pos. nullopt when more bytes
// are needed; sets `bad` when it runs past 64 bits.
std::optional<std::uint64_t> varint(const Bytes& b, std::size_t& pos, bool& bad) {
  // Each byte adds its low seven bits at the next shift, and the first byte with a clear top bit
  // ends the number; e.g. 80 08 gives 0 + (8 << 7) = 1024.
  std::uint64_t value = 0;
  for (unsigned shift = 0, i = 0;; shift += 7, ++i) {
    if (i >= 10) {
      bad = true;
      return std::nullopt;
    }
    if (pos + i >= b.size()) return std::nullopt;
    const std::uint8_t byte = b[pos + i];
    // The tenth byte sits at shift 63, where only bit 0 fits, so any of bits 1 to 6 set would
    // overflow; e.g. nine FF bytes then 02.
    if (i == 9 && (byte & 0x7E) != 0) {
      bad = true;
      return std::nullopt;
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      pos += i + 1;
      return value;
    }
  }
}

bool equal4(const Bytes& b, std::size_t pos, const std::uint8_t (&want)[4]) {
  for (int i = 0; i < 4; ++i)
    if (b[pos + static_cast<std::size_t>(i)] != want[i]) return false;
  return true;
}

}  // namespace

bool speaks(Version v) {
  if (v.major == 4) return v.minor == 4;
  return v.major == 5 && v.minor >= 0 && v.minor <= 8;
}

Bytes handshake_request(Manifest manifest) {
  const std::uint8_t v5[4] = {0x00, 0x08, 0x08, 0x05};  // 5.8 and the 8 minors below it
  const std::uint8_t v44[4] = {0x00, 0x00, 0x04, 0x04};
  Bytes out;
  out.reserve(20);
  // Byte by byte: GCC 12 misreads range inserts of small arrays here as out of bounds.
  auto append = [&out](const std::uint8_t* four) {
    for (int i = 0; i < 4; ++i) out.push_back(four[i]);
  };
  append(kMagic);
  if (manifest == Manifest::offer) append(kManifestV1);
  append(v5);
  append(v44);
  // Pads the unused proposal slots with zeros: 16 bytes grow to 20 with the manifest offer, 12
  // grow to 20 without it.
  out.resize(20, 0x00);
  return out;
}

HandshakeReader::Progress HandshakeReader::fail(std::string message) {
  error_ = Error::connection(std::move(message), address_);
  progress_ = Progress::failed;
  return progress_;
}

HandshakeReader::Progress HandshakeReader::feed(std::span<const std::uint8_t> bytes,
                                                std::size_t& consumed) {
  consumed = 0;
  if (progress_ != Progress::need_more) return progress_;
  // before counts bytes earlier calls already consumed; e.g. a first feed of 00 00 01 FF 01 leaves
  // 5, and a second feed of seven bytes is decided at 10, so consumed is 10 - 5 = 5.
  const std::size_t before = buffer_.size();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  const Progress p = parse();
  if (p == Progress::need_more) {
    consumed = bytes.size();
  } else {
    // parse() shrinks buffer_ to exactly the handshake bytes once it is decided.
    consumed = buffer_.size() > before ? buffer_.size() - before : 0;
  }
  return p;
}

HandshakeReader::Progress HandshakeReader::parse() {
  const std::string at = address_.empty() ? "the server" : "the server at " + address_;
  if (buffer_.size() < 4) return Progress::need_more;
  if (equal4(buffer_, 0, kHttp)) {
    buffer_.resize(4);
    return fail(at + " answered in HTTP: that is Neo4j's HTTP port, not its Bolt port "
                     "(7687 by default)");
  }
  if (equal4(buffer_, 0, kManifestV1)) {
    if (offered_ != Manifest::offer) {
      buffer_.resize(4);
      return fail(at + " answered with a manifest handshake that was not offered");
    }
    std::size_t pos = 4;
    bool bad = false;
    const auto count = varint(buffer_, pos, bad);
    if (bad) return fail(at + " sent a malformed handshake manifest");
    // A count, range list or capability VarInt cut short returns need_more without changing state,
    // and the next feed parses again from the start of buffer_.
    if (!count) return Progress::need_more;
    // Bounding the count before multiplying by four keeps pos from overflowing; nine FF bytes then
    // 01 decode to 2^64-1 and stop here.
    if (*count > kMaxRanges) return fail(at + " offered an implausible number of Bolt versions");
    const std::size_t ranges_at = pos;
    pos += static_cast<std::size_t>(*count) * 4;
    if (buffer_.size() < pos) return Progress::need_more;
    const auto capabilities = varint(buffer_, pos, bad);
    if (bad) return fail(at + " sent a malformed handshake manifest");
    if (!capabilities) return Progress::need_more;
    buffer_.resize(pos);

    std::optional<Version> best;
    std::string offered;
    for (std::size_t r = 0; r < *count; ++r) {
      const std::size_t o = ranges_at + r * 4;
      // In a range entry byte 1 is how many minors below the top are included, byte 2 the top
      // minor and byte 3 the major; e.g. 00 03 07 05 gives 5.4 to 5.7, and 4.4 with range 4 clamps
      // to 4.0.
      const int range = buffer_[o + 1];
      const Version top{buffer_[o + 3], buffer_[o + 2]};
      const Version low{top.major, top.minor - range < 0 ? 0 : top.minor - range};
      if (!offered.empty()) offered += ", ";
      offered += low == top ? top.text() : low.text() + "-" + top.text();
      for (int minor = top.minor; minor >= low.minor; --minor) {
        const Version v{top.major, minor};
        // Every minor of every range is tried, keeping the highest this client speaks; 5.5 is
        // skipped although speaks() accepts it, so a manifest offering only 5.5 fails.
        if (speaks(v) && v != Version{5, 5} && (!best || v > *best)) best = v;
      }
    }
    if (!best) {
      return fail(at + " offers Bolt " + (offered.empty() ? "no version" : offered) +
                  ", none of which this client speaks (5.0-5.8, 4.4)");
    }
    version_ = *best;
    // The chosen version in range-entry layout with a zero span, then a single zero byte as the
    // capability VarInt.
    reply_ = {0x00, 0x00, static_cast<std::uint8_t>(best->minor),
              static_cast<std::uint8_t>(best->major), 0x00};
    progress_ = Progress::done;
    return progress_;
  }
  buffer_.resize(4);
  const Version v{buffer_[3], buffer_[2]};
  if (buffer_[0] == 0 && buffer_[1] == 0 && v.major == 0 && v.minor == 0) {
    return fail(at + " supports none of the Bolt versions this client speaks (5.0-5.8, 4.4)");
  }
  // The first two bytes must be zero and the version spoken, so 00 01 08 05 and 00 00 00 03 both
  // fail here.
  if (buffer_[0] != 0 || buffer_[1] != 0 || !speaks(v)) {
    return fail(at + " did not answer the Bolt handshake (is this a Neo4j Bolt port?)");
  }
  version_ = v;
  progress_ = Progress::done;
  return progress_;
}

}  // namespace bolt
