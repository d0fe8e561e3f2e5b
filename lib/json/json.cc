/*
 * Writes json::Value trees as JSON text and as Python-style repr and str text with Python's float
 * layout. It also parses JSON while keeping the exact text of any float that a double would print
 * differently. That kept text is a binary value tagged kNumberTextSubtype: KeepingNumbers creates
 * it and number_text_of recognises it. Writer writes it verbatim, while append_repr and truthy
 * read it as an integer or a double. The remaining functions are standalone helpers: Python-style
 * rounding, fixed-point text, local ISO timestamps, truthiness and a bracket-depth check that
 * needs no parse.
 */
#include "lib/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "lib/json/unicode.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Number text (parse_keeping_numbers) is held as a binary value of this subtype: JSON text has no
// binary values, so no value read from text is mistaken for it.
constexpr std::uint64_t kNumberTextSubtype = 0x4e554d42;  // "NUMB"

// The text of a number-text value, or nullopt for any other value.
std::optional<std::string_view> number_text_of(const Value& value) {
  if (!value.is_binary()) return std::nullopt;
  const Value::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Number text without '.', 'e' or 'E' spells an integer, such as an integer too large for 64 bits.
bool is_integer_text(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

// The double a JSON float text denotes, as Python's float() reads it (the parser has refused
// values beyond the range of a double, so only an underflow is out of range: a signed zero).
double float_of_text(std::string_view text) {
  double value = 0.0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves value untouched on an error, so the sign is taken from the text.
  if (parsed.ec == std::errc::result_out_of_range) return text.front() == '-' ? -0.0 : 0.0;
  return value;
}

void append_hex(std::string& out, unsigned value, int digits) {
  // Emits exactly digits hex digits, most significant first: value 0x1F with digits 4 gives
  // "001f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

template <typename Int>
void append_int(std::string& out, Int value) {
  // 24 bytes hold the 20 digits of the largest uint64_t, or a sign and 19 digits of an int64_t.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// ---- float text ------------------------------------------------------------------------

// Python's float repr of a finite value.
void append_finite_repr(std::string& out, double value) {
  char buf[32];
  // Without a precision, to_chars gives the shortest digits that read back to the same double; the
  // code below only rearranges them into Python's layout.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  // text is "[-]d[.ddd]e(+|-)dd": split into the sign, the digits and the exponent.
  std::size_t i = 0;
  if (text[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (text[k] != '.') digits += text[k];
  int exponent = 0;
  // The '+' of the exponent is skipped because from_chars rejects a leading plus sign.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);

  // Exponent form below 1e-4 and from 1e16 on, with at least two exponent digits: 1.5e-5 gives
  // "1.5e-05" and 1e16 gives "1e+16".
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    append_int(out, magnitude);
  } else if (exponent >= 0) {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    // When every digit is in the integer part, zeros and ".0" are appended: "1.23e+02" has digits
    // "123" and exponent 2, giving "123.0", while "1.25e+01" splits into "12.5".
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
  } else {
    // Exponents from -1 to -4 become leading zeros: "1e-03" gives "0.001".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

void append_json_float(std::string& out, double value, NonFinite non_finite) {
  if (std::isfinite(value)) {
    append_finite_repr(out, value);
    return;
  }
  // With reject, NaN and the infinities throw, with Python's repr in the message; otherwise they
  // are written as the tokens NaN, Infinity and -Infinity.
  if (non_finite == NonFinite::reject)
    throw std::invalid_argument("Out of range float values are not JSON compliant: " +
                                float_repr(value));
  if (std::isnan(value))
    out += "NaN";
  else
    out += value > 0 ? "Infinity" : "-Infinity";
}

// ---- JSON text -------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = detail::next_code_point(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      const char32_t offset = cp - 0x10000;
      out += "\\u";
      append_hex(out, 0xD800 + (offset >> 10), 4);
      out += "\\u";
      append_hex(out, 0xDC00 + (offset & 0x3FF), 4);
    }
  }
  out += '"';
}

// Recursive: each nested array or object adds one level of C++ recursion.
class Writer {
 public:
  // indent < 0 writes compact text.
  Writer(std::string& out, int indent, NonFinite non_finite)
      : out_(out), indent_(indent), non_finite_(non_finite) {}

  void write(const Value& value, int depth) {
    switch (value.type()) {
      case Value::value_t::null: out_ += "null"; return;
      case Value::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
      case Value::value_t::number_integer:
        append_int(out_, value.get<std::int64_t>());
        return;
      case Value::value_t::number_unsigned:
        append_int(out_, value.get<std::uint64_t>());
        return;
      case Value::value_t::number_float:
        append_json_float(out_, value.get<double>(), non_finite_);
        return;
      case Value::value_t::string:
        append_json_string(out_, value.get_ref<const std::string&>());
        return;
      case Value::value_t::array: {
        if (value.empty()) {
          out_ += "[]";
          return;
        }
        // Empty containers returned above, so they stay "[]" and "{}" even when indenting.
        out_ += '[';
        bool first = true;
        for (const auto& item : value) {
          separator(first, depth + 1);
          write(item, depth + 1);
        }
        close(depth);
        out_ += ']';
        return;
      }
      case Value::value_t::object: {
        if (value.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
          separator(first, depth + 1);
          append_json_string(out_, key);
          // Key and value are separated by ": " in compact and indented text alike.
          out_ += ": ";
          write(item, depth + 1);
        }
        close(depth);
        out_ += '}';
        return;
      }
      case Value::value_t::binary:
        // Number text kept by parse_keeping_numbers goes back out exactly as it was read.
        if (const std::optional<std::string_view> text = number_text_of(value)) {
          out_ += *text;
          return;
        }
        break;
      case Value::value_t::discarded:
        break;
    }
    // Reached by binary values that are not number text and by discarded values.
    throw std::invalid_argument(std::string("value of type ") + value.type_name() +
                                " is not JSON serializable");
  }

 private:
  // Compact text puts ", " before each item after the first; indented text puts "," there instead
  // and starts every item, the first included, on a new line at depth levels.
  void separator(bool& first, int depth) {
    if (indent_ < 0) {
      if (!first) out_ += ", ";
    } else {
      if (!first) out_ += ',';
      newline(depth);
    }
    first = false;
  }

  // Indented text puts the closing bracket on its own line at the parent's depth, so [1] with
  // indent 2 becomes "[", "  1" and "]" on three lines.
  void close(int depth) {
    if (indent_ >= 0) newline(depth);
  }

  void newline(int depth) {
    out_ += '\n';
    // depth × indent spaces; the indent 0 that dumps_indented can pass gives line breaks with no
    // spaces.
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_), ' ');
  }

  std::string& out_;
  int indent_;
  NonFinite non_finite_;
};

// ---- Python repr -----------------------------------------------------------------------

void append_repr_string(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Single quotes unless the text holds a single quote and no double quote: it's gives "it's", and
  // a text with both kinds uses single quotes and escapes them.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = detail::next_code_point(text, pos);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (detail::is_printable(cp)) {
      detail::append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out += quote;
}

// Python's repr of bytes: b'...' with the same quote choice as strings.
void append_repr_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  bool has_single = false;
  bool has_double = false;
  for (const auto byte : bytes) {
    has_single = has_single || byte == '\'';
    has_double = has_double || byte == '"';
  }
  const char quote = has_single && !has_double ? '"' : '\'';
  out += 'b';
  out += quote;
  for (const auto byte : bytes) {
    if (byte == static_cast<unsigned char>(quote) || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      append_hex(out, byte, 2);
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += quote;
}

void append_repr(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: out += "None"; return;
    case Value::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
    case Value::value_t::number_integer: append_int(out, value.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: append_int(out, value.get<std::uint64_t>()); return;
    // float_repr gives nan, inf and -inf for the non-finite values.
    case Value::value_t::number_float: out += float_repr(value.get<double>()); return;
    case Value::value_t::string:
      append_repr_string(out, value.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_repr_string(out, key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
    case Value::value_t::binary:
      // A binary value that is not number text falls through to the b'...' form.
      if (const std::optional<std::string_view> text = number_text_of(value)) {
        // Python's int keeps every digit; a float is the double the text denotes.
        if (is_integer_text(*text)) {
          out += *text;
        } else {
          out += float_repr(float_of_text(*text));
        }
        return;
      }
      append_repr_bytes(out, value.get_binary());
      return;
    // Discarded values print a placeholder here, whereas the JSON writer throws for them.
    case Value::value_t::discarded: out += "<discarded>"; return;
  }
}

// ---- parsing that keeps number text -----------------------------------------------------

// The SAX events of nlohmann's parser built into a Value, iteratively (the stack holds the open
// containers, so deep text costs no recursion here). A float event carries the number's text,
// and integers beyond 64 bits arrive as floats too.
class KeepingNumbers {
 public:
  bool null() { return add(Value(nullptr)) != nullptr; }
  bool boolean(bool value) { return add(Value(value)) != nullptr; }
  bool number_integer(Value::number_integer_t value) { return add(Value(value)) != nullptr; }
  bool number_unsigned(Value::number_unsigned_t value) { return add(Value(value)) != nullptr; }
  // The float stays a double only when its repr reproduces the text. "1.5" stays a double, while
  // "1.50", "1e5" (repr 100000.0) and an integer too large for 64 bits (repr
  // 1.8446744073709552e+19) are kept as text.
  bool number_float(Value::number_float_t value, const Value::string_t& text) {
    std::string written;
    append_finite_repr(written, value);
    if (written == text) return add(Value(value)) != nullptr;
    return add(Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype)) != nullptr;
  }
  bool string(Value::string_t& value) { return add(Value(std::move(value))) != nullptr; }
  // Returning false aborts the parse, so sax_parse returns false.
  bool binary(Value::binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(Value::string_t& key) {
    // The key waits here until the member's value arrives through add(); a nested container's
    // add() uses it before any inner key replaces it.
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    // Returning false stops sax_parse, which parse_keeping_numbers turns into nullopt.
    return false;
  }

  Value take() { return std::move(root_); }

 private:
  // Puts `value` where the text has it: the root, the next item of the open list, or the member
  // under the last key of the open object (a repeated key keeps its place, its value replaced).
  Value* add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    // operator[] creates the member or finds the existing one, which is how a repeated key keeps
    // its place.
    Value& member = container[key_];
    member = std::move(value);
    return &member;
  }

  // Only the innermost open container grows, so the pointers to the outer ones stay valid.
  bool open(Value container) {
    // The container is placed in its parent first, and the address of the stored copy is pushed,
    // so later values land inside the tree.
    open_.push_back(add(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
};

}  // namespace

std::optional<Value> parse_keeping_numbers(std::string_view text) {
  KeepingNumbers builder;
  // A syntax error yields nullopt rather than an exception.
  if (!Value::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return builder.take();
}

bool is_number_text(const Value& value) { return number_text_of(value).has_value(); }

std::string dumps(const Value& value, NonFinite non_finite) {
  std::string out;
  Writer(out, -1, non_finite).write(value, 0);
  return out;
}

std::string dumps_indented(const Value& value, int indent, NonFinite non_finite) {
  std::string out;
  // A negative indent is clamped to 0, which still gives line breaks, only without spaces.
  Writer(out, indent < 0 ? 0 : indent, non_finite).write(value, 0);
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  append_finite_repr(out, value);
  return out;
}

std::string py_str(const Value& value) {
  // A string comes back raw, without quotes; every other value gets its repr.
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

std::string py_repr(const Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

double py_round(double value, int ndigits) {
  // The bounds Python uses: beyond 323 digits every double is already exact, and below
  // -308 every double rounds to a (signed) zero.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  // Non-finite values and zeros return unchanged, a zero keeping its sign.
  if (!std::isfinite(value) || value == 0.0 || ndigits > kMaxDigits) return value;
  // 0.0 * value keeps the sign: round(-3.0, -400) gives -0.0.
  if (ndigits < kMinDigits) return 0.0 * value;

  // The exact decimal value of the double: 1074 fraction digits hold every double exactly.
  char exact[1100 + std::numeric_limits<double>::max_exponent10 + 8];
  // The buffer has room for a sign, up to 309 integer digits, the point and 1074 fraction digits.
  const auto printed =
      std::to_chars(exact, exact + sizeof exact, value, std::chars_format::fixed, 1074);
  std::string_view text(exact, static_cast<std::size_t>(printed.ptr - exact));
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  // digits joins the integer and fraction parts, and point counts the integer digits, so keep =
  // point + ndigits is the number of surviving digits: 2.675 with ndigits 2 gives keep 3.
  std::string digits(text.substr(0, point));
  digits.append(text.substr(point + 1));

  // Keep the digits down to the 10^-ndigits place and round half to even on the rest.
  const long keep = static_cast<long>(point) + ndigits;
  std::string kept;
  if (keep > 0) {
    kept = digits.substr(0, static_cast<std::size_t>(keep));
    const char next = digits[static_cast<std::size_t>(keep)];
    const bool rest_nonzero =
        digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
    const bool last_odd = ((kept.back() - '0') & 1) != 0;
    // Half to even on the exact value. 2.675 is really 2.67499999…, so next is '4' and the result
    // is 2.67. 0.5 with ndigits 0 keeps "0" (even) and gives 0.0, while 1.5 gives 2.0.
    if (next > '5' || (next == '5' && (rest_nonzero || last_odd))) {
      // The carry runs through trailing nines: 9.96 with ndigits 1 keeps "99", next is '6', and
      // the digits become "100", read as 100e-1 = 10.0.
      std::size_t i = kept.size();
      while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
      if (i == 0)
        kept.insert(kept.begin(), '1');
      else
        ++kept[i - 1];
    }
  } else if (keep == 0) {
    // Only the first digit decides: the kept part is an (even) zero.
    const char next = digits[0];
    const bool rest_nonzero = digits.find_first_not_of('0', 1) != std::string::npos;
    // Exactly 5 followed by zeros rounds down to the even zero: round(5.0, -1) gives 0.0, and
    // round(7.0, -1) gives 10.0.
    kept.assign(1, next > '5' || (next == '5' && rest_nonzero) ? '1' : '0');
  } else {
    // With keep < 0 the value is below a tenth of 10^-ndigits, so it rounds to zero: round(7.0,
    // -2) reads "0e2", and "-0e2" gives -0.0.
    kept.assign(1, '0');
  }

  std::string scaled = negative ? "-" : "";
  scaled += kept;
  scaled += 'e';
  // The kept digits are read back scaled by 10^-ndigits, so from_chars does the final conversion:
  // "267e-2" gives the double nearest 2.67.
  scaled += std::to_string(-ndigits);
  double rounded = 0.0;
  const auto parsed = std::from_chars(scaled.data(), scaled.data() + scaled.size(), rounded);
  // Rounding up can pass the largest double: 1.7976931348623157e308 with ndigits -308 becomes
  // "2e308" and throws.
  if (parsed.ec == std::errc::result_out_of_range || std::isinf(rounded))
    throw std::overflow_error("rounded value too large to represent");
  return rounded;
}

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (decimals < 0) decimals = 0;
  // 320 bytes cover the sign, up to 309 integer digits and the point of any finite double, on top
  // of the requested decimals.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto result =
      std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

std::string iso_timestamp_local(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring instead of truncating keeps micros non-negative for times before the epoch.
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto micros = duration_cast<microseconds>(when - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The fraction is written only when nonzero, so whole seconds end at the seconds field and 500
  // ms adds ".500000"; no UTC offset is written.
  if (micros != 0)
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld",
                       static_cast<long long>(micros));
  return std::string(buf, static_cast<std::size_t>(n));
}

bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (const std::optional<std::string_view> text = number_text_of(v)) {
    // Number text never spells an integer zero: 0 and -0 read as 64-bit integers.
    return is_integer_text(*text) || float_of_text(*text) != 0.0;
  }
  // empty() is false for every string (a scalar counts as one element).
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  // Binary values that are not number text, and discarded values, count as true.
  return true;
}

// Counts brackets outside string literals, skipping the character after each backslash, and stops
// at the first level above limit. With limit 2, "[[[" gives true, while "[\"[[[\"]" gives false.
// Closing brackets only lower the count, so unbalanced text can drive it negative.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace json
