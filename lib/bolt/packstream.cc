/*
 * Converts Value trees to PackStream bytes and back. encode() runs an Encoder that writes
 * recursively into the caller's buffer through put_int, put_size and write_structure_header. If
 * anything fails, encode() cuts the buffer back to its old length. decode_value and decode_message
 * run a Decoder with one cursor over a span. The Decoder recurses with a depth counter checked
 * against Limits, and it keeps the first error message, which malformed() reports with the cursor
 * position. The Dialect affects encoding only: the field count of graph structures, and the tag
 * and meaning of seconds in DateTime values.
 */
#include "lib/bolt/packstream.h"

#include <bit>
#include <cstring>
#include <string>

namespace bolt::packstream {

// ---- encoding -------------------------------------------------------------------------------

namespace {

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

template <class U>
void put_be(Bytes& out, U v) {
  // The shift starts at the top byte, so the most significant byte goes first. For example, a
  // uint16 of 0x0100 gives 01 then 00. U is always unsigned here, so the shift is logical.
  for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Picks the smallest form that holds v. The ranges are tested in growing width, so the first match
// is the narrowest.
void put_int(Bytes& out, std::int64_t v) {
  // Tiny values are the byte itself. A negative value wraps into F0..FF, which the decoder reads
  // back as an int8. For example, -1 becomes FF and -16 becomes F0.
  if (v >= -16 && v <= 127) {
    put_u8(out, static_cast<std::uint8_t>(v));
  } else if (v >= INT8_MIN && v <= INT8_MAX) {
    put_u8(out, 0xC8);
    put_u8(out, static_cast<std::uint8_t>(v));
  } else if (v >= INT16_MIN && v <= INT16_MAX) {
    put_u8(out, 0xC9);
    // The cast to an unsigned type keeps the two's-complement bits. For example, -129 becomes
    // 0xFF7F, which is written as C9 FF 7F.
    put_be(out, static_cast<std::uint16_t>(v));
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    put_u8(out, 0xCA);
    put_be(out, static_cast<std::uint32_t>(v));
  } else {
    put_u8(out, 0xCB);
    put_be(out, static_cast<std::uint64_t>(v));
  }
}

// Size header of strings (tiny 0x80), lists (0x90) and maps (0xA0); `m8` is the 8-bit form's
// marker, followed by the 16- and 32-bit markers.
bool put_size(Bytes& out, std::size_t n, std::uint8_t tiny, std::uint8_t m8) {
  // Writes nothing when the size is too large, so the caller can report the failure.
  if (n > static_cast<std::size_t>(kMaxSize)) return false;
  // A tiny of 0 means the type has no tiny form. Byte arrays pass 0, so 15 bytes get CC 0F.
  if (tiny != 0 && n < 16) {
    // n is below 16, so it fits the low nibble. A 3-byte string gives 0x83.
    put_u8(out, static_cast<std::uint8_t>(tiny | n));
  } else if (n <= 0xFF) {
    put_u8(out, m8);
    put_u8(out, static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    // This relies on the 16-bit and 32-bit markers following m8. D0 gives D1 and D2, D4 gives D5
    // and D6, and CC gives CD and CE.
    put_u8(out, static_cast<std::uint8_t>(m8 + 1));
    put_be(out, static_cast<std::uint16_t>(n));
  } else {
    put_u8(out, static_cast<std::uint8_t>(m8 + 2));
    put_be(out, static_cast<std::uint32_t>(n));
  }
  return true;
}

// Writes straight into the referenced buffer, so a failure partway leaves partial bytes that
// encode() must discard. Each failing path sets error_ and returns false, and every caller returns
// false at once.
class Encoder {
 public:
  Encoder(Bytes& out, Dialect dialect) : out_(out), dialect_(dialect) {}

  // Dispatches on the kind and writes the marker or structure header before the payload. The
  // header's field count must equal the number of values written after it.
  bool value(const Value& v) {
    switch (v.kind()) {
      case Kind::null: put_u8(out_, 0xC0); return true;
      case Kind::boolean: put_u8(out_, *v.get_if<bool>() ? 0xC3 : 0xC2); return true;
      case Kind::integer: put_int(out_, *v.get_if<std::int64_t>()); return true;
      case Kind::floating:
        put_u8(out_, 0xC1);
        // The IEEE-754 bits are copied unchanged, so -0.0 keeps its sign bit and encodes as C1 80
        // 00 00 00 00 00 00 00.
        put_be(out_, std::bit_cast<std::uint64_t>(*v.get_if<double>()));
        return true;
      case Kind::bytes: {
        const auto& b = *v.get_if<Bytes>();
        // Byte arrays always carry an explicit CC, CD or CE size header.
        if (!size(b.size(), 0, 0xCC)) return false;
        out_.insert(out_.end(), b.begin(), b.end());
        return true;
      }
      case Kind::string: return string(*v.get_if<std::string>());
      case Kind::list: {
        const auto& l = *v.get_if<List>();
        if (!size(l.size(), 0x90, 0xD4)) return false;
        for (const auto& item : l)
          if (!value(item)) return false;
        return true;
      }
      case Kind::map: return map(*v.get_if<Map>());
      case Kind::node: return node(*v.get_if<Node>());
      case Kind::relationship: {
        const auto& r = *v.get_if<Relationship>();
        const bool v5 = dialect_ == Dialect::bolt5;
        // In bolt5 a Relationship has 8 fields: the five bolt4 fields plus three element ids,
        // written last.
        write_structure_header(out_, tag::relationship, v5 ? 8 : 5);
        put_int(out_, r.id);
        put_int(out_, r.start_id);
        put_int(out_, r.end_id);
        if (!string(r.type) || !map(r.properties)) return false;
        if (v5 && !(string(r.element_id) && string(r.start_element_id) && string(r.end_element_id)))
          return false;
        return true;
      }
      case Kind::unbound_relationship: return unbound(*v.get_if<UnboundRelationship>());
      case Kind::path: {
        const auto& p = *v.get_if<Path>();
        // The header is written before any size check. A later failure is undone by encode()'s
        // rollback.
        write_structure_header(out_, tag::path, 3);
        if (!size(p.nodes.size(), 0x90, 0xD4)) return false;
        for (const auto& n : p.nodes)
          if (!node(n)) return false;
        if (!size(p.relationships.size(), 0x90, 0xD4)) return false;
        for (const auto& r : p.relationships)
          if (!unbound(r)) return false;
        if (!size(p.indices.size(), 0x90, 0xD4)) return false;
        for (auto i : p.indices) put_int(out_, i);
        return true;
      }
      case Kind::date:
        write_structure_header(out_, tag::date, 1);
        put_int(out_, v.get_if<Date>()->days);
        return true;
      case Kind::time: {
        const auto& t = *v.get_if<Time>();
        write_structure_header(out_, tag::time, 2);
        put_int(out_, t.nanoseconds);
        put_int(out_, t.offset_seconds);
        return true;
      }
      case Kind::local_time:
        write_structure_header(out_, tag::local_time, 1);
        put_int(out_, v.get_if<LocalTime>()->nanoseconds);
        return true;
      case Kind::local_date_time: {
        const auto& t = *v.get_if<LocalDateTime>();
        write_structure_header(out_, tag::local_date_time, 2);
        put_int(out_, t.seconds);
        put_int(out_, t.nanoseconds);
        return true;
      }
      case Kind::date_time: {
        const auto& t = *v.get_if<DateTime>();
        std::int64_t seconds = t.seconds;
        // Bolt 4.4 carries local seconds, which are UTC seconds plus the offset. For example, 4500
        // + 3600 gives 8100, written as C9 1F A4. __builtin_add_overflow stores the sum and
        // reports any wrap. In bolt5 the UTC seconds are sent unchanged.
        if (dialect_ == Dialect::bolt4 &&
            __builtin_add_overflow(t.seconds, t.offset_seconds, &seconds)) {
          return fail("a DateTime whose local seconds overflow 64 bits cannot be sent over Bolt 4.4");
        }
        write_structure_header(out_, dialect_ == Dialect::bolt5 ? tag::date_time
                                                                : tag::legacy_date_time, 3);
        put_int(out_, seconds);
        put_int(out_, t.nanoseconds);
        put_int(out_, t.offset_seconds);
        return true;
      }
      case Kind::date_time_zone_id: {
        const auto& t = *v.get_if<DateTimeZoneId>();
        const bool utc = t.clock == DateTimeZoneId::Clock::utc;
        // The clock form must match the dialect: utc only in bolt5, local only in bolt4. No
        // conversion is attempted here because only a zone id is known, not an offset.
        if (utc != (dialect_ == Dialect::bolt5)) {
          return fail(utc ? "a zoned DateTime in UTC form cannot be sent over Bolt 4.4"
                          : "a zoned DateTime in local-clock form cannot be sent over Bolt 5");
        }
        write_structure_header(out_, utc ? tag::date_time_zone_id : tag::legacy_date_time_zone_id, 3);
        put_int(out_, t.seconds);
        put_int(out_, t.nanoseconds);
        return string(t.zone_id);
      }
      case Kind::duration: {
        const auto& d = *v.get_if<Duration>();
        // The field order is months, days, seconds, nanoseconds. The decoder reads them back in
        // the same order.
        write_structure_header(out_, tag::duration, 4);
        put_int(out_, d.months);
        put_int(out_, d.days);
        put_int(out_, d.seconds);
        put_int(out_, d.nanoseconds);
        return true;
      }
      case Kind::point2d: {
        const auto& p = *v.get_if<Point2D>();
        write_structure_header(out_, tag::point2d, 3);
        put_int(out_, p.srid);
        // Coordinates go through value(), so doubles are written as C1 floats, which the decoder
        // requires.
        return value(p.x) && value(p.y);
      }
      case Kind::point3d: {
        const auto& p = *v.get_if<Point3D>();
        write_structure_header(out_, tag::point3d, 4);
        put_int(out_, p.srid);
        return value(p.x) && value(p.y) && value(p.z);
      }
    }
    // Reached only when the kind matches none of the cases above, because the switch has no
    // default.
    return fail("unknown value kind");
  }

  const std::string& error() const { return error_; }

 private:
  // Overwrites error_. Every caller returns straight after a failure, so only one message is ever
  // set.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool size(std::size_t n, std::uint8_t tiny, std::uint8_t m8) {
    if (put_size(out_, n, tiny, m8)) return true;
    return fail("a value of " + std::to_string(n) + " elements or bytes exceeds PackStream's limit of 2147483647");
  }
  // The size counts UTF-8 bytes, not characters. "é" is two bytes and encodes as 82 C3 A9.
  bool string(const std::string& s) {
    if (!size(s.size(), 0x80, 0xD0)) return false;
    out_.insert(out_.end(), s.begin(), s.end());
    return true;
  }
  bool map(const Map& m) {
    if (!size(m.size(), 0xA0, 0xD8)) return false;
    // Entries are written in the map's iteration order. The tests show this is insertion order.
    for (const auto& [k, item] : m)
      if (!string(k) || !value(item)) return false;
    return true;
  }
  bool node(const Node& n) {
    const bool v5 = dialect_ == Dialect::bolt5;
    // A Node has 4 fields in bolt5, with element_id last. Bolt4 sends 3 fields and drops the
    // element id.
    write_structure_header(out_, tag::node, v5 ? 4 : 3);
    put_int(out_, n.id);
    if (!size(n.labels.size(), 0x90, 0xD4)) return false;
    for (const auto& l : n.labels)
      if (!string(l)) return false;
    if (!map(n.properties)) return false;
    return !v5 || string(n.element_id);
  }
  bool unbound(const UnboundRelationship& r) {
    const bool v5 = dialect_ == Dialect::bolt5;
    // Same layout rule as node(): 4 fields in bolt5 with the element id last, 3 in bolt4.
    write_structure_header(out_, tag::unbound_relationship, v5 ? 4 : 3);
    put_int(out_, r.id);
    if (!string(r.type) || !map(r.properties)) return false;
    return !v5 || string(r.element_id);
  }

  // A reference to the caller's buffer, which must outlive the Encoder.
  Bytes& out_;
  Dialect dialect_;
  std::string error_;
};

}  // namespace

void write_structure_header(Bytes& out, std::uint8_t tag, std::size_t fields) {
  // Only the low four bits of fields are kept. The callers in this file pass at most 8.
  out.push_back(static_cast<std::uint8_t>(0xB0 | (fields & 0x0F)));
  out.push_back(tag);
}

Status encode(Bytes& out, const Value& value, Dialect dialect) {
  // Remembers the old length so a failure can resize back to it. Bytes that were already in out
  // stay untouched on error.
  const std::size_t before = out.size();
  Encoder encoder(out, dialect);
  if (encoder.value(value)) return {};
  out.resize(before);
  return Error::connection("cannot encode value: " + encoder.error());
}

// ---- decoding -------------------------------------------------------------------------------

namespace {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The second byte's range rules out forms that a plain continuation check would accept. After
    // E0 it must be A0..BF (otherwise overlong). After ED it must be 80..9F (otherwise a
    // surrogate). After F0 it must be 90..BF (otherwise overlong). After F4 it must be 80..8F
    // (otherwise above U+10FFFF).
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0, C1, bare continuation bytes 80..BF and F5..FF fall through to the failing else. C0 and
    // C1 could only start overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length is checked before any continuation byte is read. For example, "E2 82" with n = 2
    // fails here.
    if (n - i < len) return false;
    // lo and hi stay within 80..BF, so this range test also proves the second byte is a
    // continuation byte.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// All reads go through u8, be, size and string, each of which checks the bytes left after pos_.
// Nested values recurse through value() with a depth argument that only containers and structures
// check.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> in, Limits limits) : in_(in), limits_(limits) {}

  // depth is the nesting level of the value being read. list, map and structure call enter(depth)
  // and pass depth + 1 to their children.
  bool value(Value& out, std::size_t depth) {
    std::uint8_t m = 0;
    if (!u8(m)) return false;
    if (m <= 0x7F) {
      out = Value(static_cast<std::int64_t>(m));
      return true;
    }
    if (m >= 0xF0) {
      // F0..FF are tiny negatives read as int8. For example, FE becomes -2.
      out = Value(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
      return true;
    }
    // Markers 8x, 9x, Ax and Bx carry their size or field count in the low nibble.
    const std::uint8_t high = m & 0xF0;
    if (high == 0x80) return string_value(out, m & 0x0F);
    if (high == 0x90) return list(out, m & 0x0F, depth);
    if (high == 0xA0) return map(out, m & 0x0F, depth);
    if (high == 0xB0) {
      std::uint8_t t = 0;
      if (!u8(t)) return false;
      return structure(out, t, m & 0x0F, depth);
    }
    std::uint64_t n = 0;
    switch (m) {
      case 0xC0: out = Value(nullptr); return true;
      case 0xC1: {
        std::uint64_t bits = 0;
        if (!be(bits, 8)) return false;
        out = Value(std::bit_cast<double>(bits));
        return true;
      }
      case 0xC2: out = Value(false); return true;
      case 0xC3: out = Value(true); return true;
      case 0xC8: case 0xC9: case 0xCA: case 0xCB: {
        // Gives 1, 2, 4 or 8 bytes for C8, C9, CA and CB.
        const std::size_t width = std::size_t{1} << (m - 0xC8);
        if (!be(n, width)) return false;
        // Sign-extend from `width` bytes.
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        // Shifting up and then arithmetically down copies the sign bit. For example, C9 FF 7F
        // reads n = 0xFF7F, shift = 48, and yields -129. For width 8 the shift is 0.
        out = Value(static_cast<std::int64_t>(n << shift) >> shift);
        return true;
      }
      case 0xCC: case 0xCD: case 0xCE: {
        // size() has already proved that n bytes remain, so the copy from pos_ to pos_ + n stays
        // in bounds.
        if (!size(n, m - 0xCC)) return false;
        Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        out = Value(std::move(b));
        return true;
      }
      case 0xD0: case 0xD1: case 0xD2:
        return size(n, m - 0xD0) && string_value(out, n);
      case 0xD4: case 0xD5: case 0xD6:
        // Passing false only changes the error text. The size check still bounds n by the bytes
        // left, since each element takes at least one byte.
        return size(n, m - 0xD4, false) && list(out, n, depth);
      case 0xD8: case 0xD9: case 0xDA:
        return size(n, m - 0xD8, false) && map(out, n, depth);
      default:
        // Covers the unassigned markers C4..C7, CF, D3, D7 and DB..EF.
        return fail("unknown marker " + hex(m));
    }
  }

  // The top-level structure's tag is stored raw and never matched against value tags. Its fields
  // start at depth 1, so the message counts as one nesting level.
  bool message(Message& out) {
    std::uint8_t m = 0;
    if (!u8(m)) return false;
    if ((m & 0xF0) != 0xB0) return fail("a message must be a structure, found marker " + hex(m));
    if (!u8(out.tag)) return false;
    const std::size_t fields = m & 0x0F;
    out.fields.reserve(fields);
    for (std::size_t i = 0; i < fields; ++i) {
      Value v;
      if (!value(v, 1)) return false;
      out.fields.push_back(std::move(v));
    }
    return true;
  }

  bool at_end() const { return pos_ == in_.size(); }
  std::size_t position() const { return pos_; }
  const std::string& error() const { return error_; }
  // Keeps only the first message, so the innermost, most specific failure is the one reported.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

 private:
  static std::string hex(std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Always two upper-case digits, so 0xC4 prints as "0xC4".
    return std::string("0x") + kDigits[b >> 4] + kDigits[b & 0x0F];
  }

  bool u8(std::uint8_t& out) {
    if (pos_ >= in_.size()) return fail("truncated input");
    out = in_[pos_++];
    return true;
  }
  bool be(std::uint64_t& out, std::size_t width) {
    // pos_ never exceeds in_.size(), so this subtraction cannot wrap.
    if (in_.size() - pos_ < width) return fail("truncated input");
    out = 0;
    // Accumulates big-endian: the first byte ends up most significant.
    for (std::size_t i = 0; i < width; ++i) out = (out << 8) | in_[pos_ + i];
    pos_ += width;
    return true;
  }
  // Reads a size of 1, 2 or 4 bytes (form 0, 1, 2). For strings and bytes the size counts
  // bytes that must remain; for lists and maps each element takes at least one byte.
  bool size(std::uint64_t& n, int form, bool bytes = true) {
    // Forms 0, 1 and 2 read 1, 2 and 4 bytes.
    if (!be(n, std::size_t{1} << form)) return false;
    if (n > static_cast<std::uint64_t>(kMaxSize)) return fail("size above 2147483647");
    // Checked before any reserve. A header like D6 7F FF FF FF followed by one byte fails here
    // instead of making list() reserve about two billion values.
    if (n > in_.size() - pos_) {
      return fail(bytes ? "truncated input" : "more elements announced than bytes remain");
    }
    return true;
  }
  bool enter(std::size_t depth) {
    // Depth counts from 0. With the default limit of 64, nesting levels 0..63 pass and a container
    // at level 64 fails before reading any child.
    if (depth >= limits_.max_depth) return fail("nesting deeper than " + std::to_string(limits_.max_depth));
    return true;
  }

  bool string_value(Value& out, std::uint64_t n) {
    std::string s;
    if (!string(s, n)) return false;
    out = Value(std::move(s));
    return true;
  }
  bool string(std::string& out, std::uint64_t n) {
    // Tiny strings and map keys reach this point without going through size(), so the remaining
    // length is checked again here.
    if (n > in_.size() - pos_) return fail("truncated input");
    const std::uint8_t* p = in_.data() + pos_;
    // Validates before copying, so an invalid string never becomes a Value.
    if (!valid_utf8(p, n)) return fail("string is not valid UTF-8");
    out.assign(reinterpret_cast<const char*>(p), n);
    pos_ += n;
    return true;
  }
  bool list(Value& out, std::uint64_t n, std::size_t depth) {
    if (!enter(depth)) return false;
    List items;
    items.reserve(n);  // n <= remaining bytes, checked by size() or tiny
    for (std::uint64_t i = 0; i < n; ++i) {
      Value v;
      if (!value(v, depth + 1)) return false;
      items.push_back(std::move(v));
    }
    // The list is built locally, so out changes only when every item has decoded.
    out = Value(std::move(items));
    return true;
  }
  bool map(Value& out, std::uint64_t n, std::size_t depth) {
    Map m;
    if (!map_into(m, n, depth)) return false;
    out = Value(std::move(m));
    return true;
  }
  bool map_into(Map& m, std::uint64_t n, std::size_t depth) {
    if (!enter(depth)) return false;
    // n is either a tiny count of at most 15 or was bounded by size() against the remaining bytes.
    m.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint8_t km = 0;
      if (!u8(km)) return false;
      std::uint64_t len = 0;
      // Keys are read directly rather than through value(), so a non-string key fails at its
      // marker. Both tiny and D0..D2 key forms are accepted.
      if ((km & 0xF0) == 0x80) {
        len = km & 0x0F;
      } else if (km >= 0xD0 && km <= 0xD2) {
        if (!size(len, km - 0xD0)) return false;
      } else {
        return fail("map key is not a string (marker " + hex(km) + ")");
      }
      std::string key;
      if (!string(key, len)) return false;
      Value v;
      if (!value(v, depth + 1)) return false;
      // For a duplicate key, set() keeps the later value. The tests check this with "A2 81 61 01
      // 81 61 02", which decodes to {a: 2}.
      m.set(std::move(key), std::move(v));
    }
    return true;
  }

  // Typed field access for structures.
  template <class T>
  bool field(List& fields, std::size_t i, T& out, std::string_view what) {
    // Moves the field out of the list, so each index may be read only once. Callers check the
    // field count first, so i is in range.
    if (auto* p = fields[i].get_if<T>()) {
      out = std::move(*p);
      return true;
    }
    return fail(std::string(what) + " field " + std::to_string(i) + " has the wrong type (" +
                std::string(kind_name(fields[i].kind())) + ")");
  }
  // Used only for Node labels, which explains the wording of the error message.
  bool strings(List& fields, std::size_t i, std::vector<std::string>& out, std::string_view what) {
    List l;
    if (!field(fields, i, l, what)) return false;
    out.reserve(l.size());
    for (auto& v : l) {
      auto* s = v.get_if<std::string>();
      if (!s) return fail(std::string(what) + " labels must be strings");
      out.push_back(std::move(*s));
    }
    return true;
  }
  bool arity(std::size_t got, std::size_t want, std::string_view what) {
    if (got == want) return true;
    return fail(std::string(what) + " with " + std::to_string(got) + " fields (expected " +
                std::to_string(want) + ")");
  }

  bool node_fields(List& f, Node& n) {
    // Decoding has no dialect, so both the 3-field bolt4 form and the 4-field bolt5 form are
    // accepted. A 3-field Node keeps an empty element_id. Any other count is reported against 4.
    if (f.size() != 3 && f.size() != 4) return arity(f.size(), 4, "Node");
    return field(f, 0, n.id, "Node") && strings(f, 1, n.labels, "Node") &&
           field(f, 2, n.properties, "Node") && (f.size() == 3 || field(f, 3, n.element_id, "Node"));
  }
  bool unbound_fields(List& f, UnboundRelationship& r) {
    if (f.size() != 3 && f.size() != 4) return arity(f.size(), 4, "UnboundRelationship");
    return field(f, 0, r.id, "UnboundRelationship") && field(f, 1, r.type, "UnboundRelationship") &&
           field(f, 2, r.properties, "UnboundRelationship") &&
           (f.size() == 3 || field(f, 3, r.element_id, "UnboundRelationship"));
  }

  // Decodes every field as a generic value first, then checks the count and field types for the
  // tag. enter() counts the structure itself as a nesting level.
  bool structure(Value& out, std::uint8_t t, std::size_t count, std::size_t depth) {
    if (!enter(depth)) return false;
    List f;
    f.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      Value v;
      if (!value(v, depth + 1)) return false;
      f.push_back(std::move(v));
    }
    switch (t) {
      case tag::node: {
        Node n;
        if (!node_fields(f, n)) return false;
        out = Value(std::move(n));
        return true;
      }
      case tag::relationship: {
        Relationship r;
        if (f.size() != 5 && f.size() != 8) return arity(f.size(), 8, "Relationship");
        if (!(field(f, 0, r.id, "Relationship") && field(f, 1, r.start_id, "Relationship") &&
              field(f, 2, r.end_id, "Relationship") && field(f, 3, r.type, "Relationship") &&
              field(f, 4, r.properties, "Relationship")))
          return false;
        if (f.size() == 8 && !(field(f, 5, r.element_id, "Relationship") &&
                               field(f, 6, r.start_element_id, "Relationship") &&
                               field(f, 7, r.end_element_id, "Relationship")))
          return false;
        out = Value(std::move(r));
        return true;
      }
      case tag::unbound_relationship: {
        UnboundRelationship r;
        if (!unbound_fields(f, r)) return false;
        out = Value(std::move(r));
        return true;
      }
      case tag::path: {
        if (!arity(f.size(), 3, "Path")) return false;
        Path p;
        List nodes, rels, indices;
        // All three Path fields must be lists. Their elements are then checked one by one, because
        // the generic decode accepted any kind.
        if (!(field(f, 0, nodes, "Path") && field(f, 1, rels, "Path") && field(f, 2, indices, "Path")))
          return false;
        for (auto& v : nodes) {
          auto* n = v.get_if<Node>();
          if (!n) return fail("Path nodes must be Nodes");
          p.nodes.push_back(std::move(*n));
        }
        for (auto& v : rels) {
          auto* r = v.get_if<UnboundRelationship>();
          if (!r) return fail("Path relationships must be UnboundRelationships");
          p.relationships.push_back(std::move(*r));
        }
        for (auto& v : indices) {
          auto* i = v.get_if<std::int64_t>();
          if (!i) return fail("Path indices must be integers");
          p.indices.push_back(*i);
        }
        // The tests show this rejects an index past the end and a path with no nodes.
        if (!p.valid()) return fail("Path indices do not walk its nodes and relationships");
        out = Value(std::move(p));
        return true;
      }
      case tag::date: {
        Date d;
        if (!(arity(f.size(), 1, "Date") && field(f, 0, d.days, "Date"))) return false;
        out = Value(d);
        return true;
      }
      case tag::time: {
        Time v;
        if (!(arity(f.size(), 2, "Time") && field(f, 0, v.nanoseconds, "Time") &&
              field(f, 1, v.offset_seconds, "Time")))
          return false;
        out = Value(v);
        return true;
      }
      case tag::local_time: {
        LocalTime v;
        if (!(arity(f.size(), 1, "LocalTime") && field(f, 0, v.nanoseconds, "LocalTime"))) return false;
        out = Value(v);
        return true;
      }
      case tag::local_date_time: {
        LocalDateTime v;
        if (!(arity(f.size(), 2, "LocalDateTime") && field(f, 0, v.seconds, "LocalDateTime") &&
              field(f, 1, v.nanoseconds, "LocalDateTime")))
          return false;
        out = Value(v);
        return true;
      }
      case tag::date_time:
      case tag::legacy_date_time: {
        DateTime v;
        if (!(arity(f.size(), 3, "DateTime") && field(f, 0, v.seconds, "DateTime") &&
              field(f, 1, v.nanoseconds, "DateTime") && field(f, 2, v.offset_seconds, "DateTime")))
          return false;
        // The legacy tag carries local seconds, so the offset is subtracted to restore UTC
        // seconds. For example, 8100 - 3600 = 4500, the inverse of the encoder. A wrap is an error
        // rather than a silent value.
        if (t == tag::legacy_date_time &&
            __builtin_sub_overflow(v.seconds, v.offset_seconds, &v.seconds))
          return fail("legacy DateTime seconds out of range");
        out = Value(v);
        return true;
      }
      case tag::date_time_zone_id:
      case tag::legacy_date_time_zone_id: {
        DateTimeZoneId v;
        if (!(arity(f.size(), 3, "DateTimeZoneId") && field(f, 0, v.seconds, "DateTimeZoneId") &&
              field(f, 1, v.nanoseconds, "DateTimeZoneId") && field(f, 2, v.zone_id, "DateTimeZoneId")))
          return false;
        // The tag decides the clock, matching the encoder's choice, so both forms round-trip.
        v.clock = t == tag::date_time_zone_id ? DateTimeZoneId::Clock::utc
                                              : DateTimeZoneId::Clock::local;
        out = Value(std::move(v));
        return true;
      }
      case tag::duration: {
        Duration v;
        if (!(arity(f.size(), 4, "Duration") && field(f, 0, v.months, "Duration") &&
              field(f, 1, v.days, "Duration") && field(f, 2, v.seconds, "Duration") &&
              field(f, 3, v.nanoseconds, "Duration")))
          return false;
        out = Value(v);
        return true;
      }
      case tag::point2d: {
        Point2D v;
        // x and y must decode as doubles. An integer coordinate such as 01 is rejected.
        if (!(arity(f.size(), 3, "Point2D") && field(f, 0, v.srid, "Point2D") &&
              field(f, 1, v.x, "Point2D") && field(f, 2, v.y, "Point2D")))
          return false;
        out = Value(v);
        return true;
      }
      case tag::point3d: {
        Point3D v;
        if (!(arity(f.size(), 4, "Point3D") && field(f, 0, v.srid, "Point3D") &&
              field(f, 1, v.x, "Point3D") && field(f, 2, v.y, "Point3D") && field(f, 3, v.z, "Point3D")))
          return false;
        out = Value(v);
        return true;
      }
      default:
        return fail("unknown structure tag " + hex(t));
    }
  }

  std::span<const std::uint8_t> in_;
  Limits limits_;
  // Always at most in_.size(). It only advances after a bounds check.
  std::size_t pos_ = 0;
  std::string error_;
};

// The position is the cursor when decoding stopped, i.e. the bytes consumed so far, which may be
// past the start of the bad item.
Error malformed(const Decoder& d) {
  return Error::connection("malformed PackStream at byte " + std::to_string(d.position()) + ": " +
                           d.error());
}

}  // namespace

Result<Value> decode_value(std::span<const std::uint8_t> bytes, Limits limits) {
  Decoder d(bytes, limits);
  Value v;
  if (!d.value(v, 0)) return malformed(d);
  // One whole value must span the input exactly. "01 02" fails here after reading 01.
  if (!d.at_end()) {
    d.fail("trailing bytes after the value");
    return malformed(d);
  }
  return v;
}

Result<Message> decode_message(std::span<const std::uint8_t> bytes, Limits limits) {
  Decoder d(bytes, limits);
  Message m;
  if (!d.message(m)) return malformed(d);
  // The same exact-span rule as decode_value, applied after the message structure.
  if (!d.at_end()) {
    d.fail("trailing bytes after the message");
    return malformed(d);
  }
  return m;
}

}  // namespace bolt::packstream
