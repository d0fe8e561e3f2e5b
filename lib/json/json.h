// Python-compatible JSON text and Python-style value text.
//
// Every file format and console text of the system is the one Python's json module and
// str()/repr() produce, so this writer reproduces them exactly on nlohmann::ordered_json
// values (insertion order kept).
//
// Strings are read as UTF-8. Bytes that are not well-formed UTF-8 never fail a write: each
// maximal ill-formed subpart becomes U+FFFD, exactly as Python's
// bytes.decode("utf-8", "replace") would turn them into a str before writing it.
// Object keys are written as they are stored; a value holds no duplicate keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::ordered_json;

// Whether NaN and the infinities may be written (as NaN, Infinity, -Infinity).
enum class NonFinite { allow, reject };

// Compact text, as Python's json.dumps(value): ", " between items, ": " after keys, every
// character outside printable ASCII as a lower-case \uXXXX escape (surrogate pairs above
// U+FFFF; DEL too, as Python does) except \n \r \t \b \f, and \" \\ escaped, "/" not.
// Floats as float_repr, NaN and the infinities as NaN, Infinity, -Infinity.
// Number text (parse_keeping_numbers) as read.
// Throws std::invalid_argument for a non-finite float under NonFinite::reject, and for a
// binary value (Python has no JSON form for bytes either).
std::string dumps(const Value& value, NonFinite non_finite = NonFinite::allow);

// Indented text, as Python's json.dumps(value, indent=indent): `indent` spaces per level
// (a negative indent counts as 0: new lines without spaces), ": " after keys, "," at line
// ends, empty containers as {} and []. Strings, numbers and failures as dumps().
std::string dumps_indented(const Value& value, int indent = 2,
                           NonFinite non_finite = NonFinite::allow);

// Parses JSON text as Value::parse does, except that a number whose text the writers below would
// not give back as written is held as number text: an integer beyond the 64-bit range
// (123456789012345678901234567890), and a float written in another form than Python's repr
// (1.50, 1E+3, 1e-7, or more digits than a double holds). dumps and dumps_indented write number
// text back exactly as read, so a file rewritten after a change keeps every member the change
// did not touch; every other number reads as Value::parse reads it. Number text is no number to
// nlohmann's own accessors (is_number() is false; see is_number_text); py_repr, py_str and
// truthy treat it as Python treats the number. nullopt for text that is not JSON, and for a
// number beyond the range of a double, which Value::parse refuses too. Keys given twice keep
// the first one's place and the last one's value, as Python's json.loads does.
// This is the reading for the files the program rewrites but does not own wholly (the host's
// settings and .mcp.json) and for the release manifest.
std::optional<Value> parse_keeping_numbers(std::string_view text);

// Whether `value` is a number held as its text by parse_keeping_numbers.
bool is_number_text(const Value& value);

// Python's truth value of the value: null, false, zero, "", [] and {} are false.
bool truthy(const Value& value);

// A double as Python's repr() writes it: shortest round-trip digits, ".0" for integral
// values, exponent form outside [1e-4, 1e16) as "1e-05" / "1e+16", "nan", "inf", "-inf".
std::string float_repr(double value);

// A value as Python's str() shows it inside a text: strings bare (their bytes unchanged),
// None, True, False, numbers as repr, lists and maps as repr() (`{'key': 'text', 'n': 1}`).
std::string py_str(const Value& value);

// A value as Python's repr(): strings in single quotes, or double quotes when they hold a
// ' and no "; \\, the chosen quote, \n \r \t escaped; other non-printable characters as
// \xNN, \uNNNN or \UNNNNNNNN; printable non-ASCII kept as UTF-8. "Printable" is Python's
// str.isprintable(), exact for every assigned code point; unassigned code points of planes
// 0 to 3, other than the noncharacters, are taken as printable (Python would escape them).
// Binary values as bytes repr (b'..'). Never throws.
std::string py_repr(const Value& value);

// Python's round(value, ndigits): round half to even on the exact decimal value of the
// double (so round(2.675, 2) is 2.67), ndigits may be negative; NaN, infinities and zeros
// come back unchanged, the sign of a zero result is kept.
// Throws std::overflow_error when the rounded value is too large for a double, as Python does.
double py_round(double value, int ndigits);

// A double with exactly `decimals` digits after the point, as Python's f"{value:.Nf}":
// correctly rounded from the exact binary value, ties to even; "nan", "inf", "-inf";
// a negative `decimals` counts as 0.
std::string fixed(double value, int decimals);

// Local time as Python's datetime.now().isoformat(): "2026-12-15T19:15:03.123456",
// the microseconds left out when they are zero.
std::string iso_timestamp_local(std::chrono::system_clock::time_point when);

// Whether JSON text opens more than `limit` arrays and objects inside one another (brackets
// inside strings not counted). Checked before parsing a file from outside: the writers
// recurse once per level, so a few kilobytes of brackets must not reach them.
bool nests_deeper_than(std::string_view text, int limit);

}  // namespace json
