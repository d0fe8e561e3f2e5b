// The Bolt handshake, without I/O: the bytes the client sends first, and a reader of the
// server's answer that either agrees on a version or says clearly why not.
//
// The client proposes, best first: manifest v1 (when offered), 5.8 back to 5.0, 4.4.
// A server that knows manifest v1 answers with its version ranges; the reader then picks
// the highest version this client speaks and produces the reply (that version and an empty
// capability mask), which the caller sends before the first message (no answer follows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <compare>
#include <span>
#include <string>

#include "lib/bolt/error.h"
#include "lib/bolt/value.h"

namespace bolt {

struct Version {
  int major = 0;
  int minor = 0;
  auto operator<=>(const Version&) const = default;
  std::string text() const { return std::to_string(major) + "." + std::to_string(minor); }
};

// Whether this client speaks the version: 4.4 and 5.0 to 5.8.
bool speaks(Version v);

enum class Manifest { offer, omit };

// The 20 bytes that open a connection: 60 60 B0 17 and four proposals.
Bytes handshake_request(Manifest manifest = Manifest::offer);

class HandshakeReader {
 public:
  enum class Progress { need_more, done, failed };

  // `address` names the server in error texts.
  HandshakeReader(std::string address, Manifest offered = Manifest::offer)
      : address_(std::move(address)), offered_(offered) {}

  // Takes server bytes; `consumed` is set to how many of them belong to the handshake (the
  // rest, if any, is Bolt traffic). After done or failed, further calls change nothing.
  Progress feed(std::span<const std::uint8_t> bytes, std::size_t& consumed);

  Progress progress() const { return progress_; }
  // The agreed version; valid once done.
  Version version() const { return version_; }
  // Bytes to send after a manifest answer (empty otherwise); valid once done.
  const Bytes& reply() const { return reply_; }
  // Why the handshake failed; valid once failed.
  const Error& error() const { return error_; }

 private:
  Progress fail(std::string message);
  Progress parse();

  std::string address_;
  Manifest offered_;
  Bytes buffer_;
  Progress progress_ = Progress::need_more;
  Version version_;
  Bytes reply_;
  Error error_;
};

}  // namespace bolt
