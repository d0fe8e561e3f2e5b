// PackStream: the binary value encoding of Bolt.
//
// Encoding always takes the smallest form (tiny integers -16..127, then int8, int16, int32,
// int64; tiny sizes below 16). Sizes of strings (UTF-8 bytes), byte arrays, lists and maps are
// limited to 2^31-1. Structures are those of Bolt 4.4 and 5.x; the Dialect picks the form of
// the graph structures (element ids from 5.0) and of the zoned date-times (UTC from 5.0,
// local-clock seconds in 4.4).
//
// Decoding never trusts the input: every read is bounds-checked, nesting is depth-limited,
// sizes are checked against the bytes that remain before anything is reserved, strings must be
// well-formed UTF-8, map keys must be strings (the last duplicate wins), and structures must
// have the fields of their tag. Any violation returns an error (kind connection, "malformed
// PackStream ..."); nothing is undefined and nothing is left half-built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/bolt/error.h"
#include "lib/bolt/value.h"

namespace bolt::packstream {

enum class Dialect { bolt4, bolt5 };

inline constexpr std::int64_t kMaxSize = 0x7FFFFFFF;

// Structure tags of values.
namespace tag {
inline constexpr std::uint8_t node = 0x4E;
inline constexpr std::uint8_t relationship = 0x52;
inline constexpr std::uint8_t unbound_relationship = 0x72;
inline constexpr std::uint8_t path = 0x50;
inline constexpr std::uint8_t date = 0x44;
inline constexpr std::uint8_t time = 0x54;
inline constexpr std::uint8_t local_time = 0x74;
inline constexpr std::uint8_t local_date_time = 0x64;
inline constexpr std::uint8_t date_time = 0x49;
inline constexpr std::uint8_t date_time_zone_id = 0x69;
inline constexpr std::uint8_t legacy_date_time = 0x46;
inline constexpr std::uint8_t legacy_date_time_zone_id = 0x66;
inline constexpr std::uint8_t duration = 0x45;
inline constexpr std::uint8_t point2d = 0x58;
inline constexpr std::uint8_t point3d = 0x59;
}  // namespace tag

// Appends the encoding of `value`. On error `out` is left as it was. Fails for a size above
// kMaxSize and for a DateTimeZoneId whose clock form the dialect cannot carry.
Status encode(Bytes& out, const Value& value, Dialect dialect);

// Appends a structure header (B0 + field count, tag); at most 15 fields.
void write_structure_header(Bytes& out, std::uint8_t tag, std::size_t fields);

struct Limits {
  std::size_t max_depth = 64;  // nesting of lists, maps and structures
};

// One message: a structure at the top level, whose tag is a message tag (so 0x54 there is
// not Time) and whose fields are values.
struct Message {
  std::uint8_t tag = 0;
  List fields;
};

// Decodes exactly one value spanning all of `bytes`.
Result<Value> decode_value(std::span<const std::uint8_t> bytes, Limits limits = {});
// Decodes exactly one message spanning all of `bytes`.
Result<Message> decode_message(std::span<const std::uint8_t> bytes, Limits limits = {});

}  // namespace bolt::packstream
