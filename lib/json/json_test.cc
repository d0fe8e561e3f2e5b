/*
 * Checks the json library's writers, readers and helpers against the text and numbers Python gives
 * for the same data. The areas covered are float repr, compact and indented dumps, repr and str,
 * round, fixed-point formatting, local ISO timestamps, UTF-8 decoding, number-keeping parsing and
 * truth values. Most tests are tables of named cases run through one assertion, and each failure
 * message carries the row's name. Many rows build their Value through Value::parse, so those rows
 * also depend on the parser reading the text. The timestamp test changes the process-wide TZ
 * through TimeZone for the span of each case.
 */
#include "lib/json/json.h"

#include <bit>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/unicode.h"

namespace {

using json::Value;

// Negating this NaN flips only its sign bit; the "negative nan" rows check that the writers drop
// that sign.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lets a table row write its Value as JSON text, so the key order in the written output follows
// the order of that text.
Value parse(const char* text) { return Value::parse(text); }

// Expects repr to stay fixed-point from 1e-4 up to just below 1e16 and switch to exponent form
// outside that span. Example: 1e15 gives "1000000000000000.0" but 1e16 gives "1e+16". The exponent
// always has a sign and at least two digits, as in "1e-05".
TEST(FloatRepr, WritesPythonRepr) {
  struct Case {
    const char* name;
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"integral", 100.0, "100.0"},
      {"tenth", 0.1, "0.1"},
      {"sum with round-off", 0.1 + 0.2, "0.30000000000000004"},
      {"last fixed integral", 9999999999999998.0, "9999999999999998.0"},
      {"1e15 stays fixed", 1e15, "1000000000000000.0"},
      {"1e16 goes exponent", 1e16, "1e+16"},
      {"exponent with fraction", 1.5e300, "1.5e+300"},
      {"three-digit exponent", 1e100, "1e+100"},
      {"1e-4 stays fixed", 1e-4, "0.0001"},
      {"1e-5 goes exponent", 1e-5, "1e-05"},
      {"negative small", -2.5e-7, "-2.5e-07"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"many digits", 123456789.123, "123456789.123"},
      {"nan", kNaN, "nan"},
      {"negative nan", -kNaN, "nan"},
      {"inf", kInf, "inf"},
      {"negative inf", -kInf, "-inf"},
  };
  // The case name goes into the failure message, so a broken row is named even though every row
  // shares one assertion.
  for (const auto& c : cases) EXPECT_EQ(json::float_repr(c.value), c.expected) << c.name;
}

// Shared by the dumps, repr and str tables. The Value member is brace-initialised from nullptr,
// bools, integers, doubles, strings and containers, so Value must convert implicitly from each of
// these.
struct TextCase {
  const char* name;
  Value value;
  std::string expected;
};

TEST(Dumps, WritesPythonCompactText) {
  const TextCase cases[] = {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"negative int", -5, "-5"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"integral float", 1.0, "1.0"},
      {"1e16", 1e16, "1e+16"},
      {"negative zero", -0.0, "-0.0"},
      {"nan", kNaN, "NaN"},
      {"infinity", kInf, "Infinity"},
      {"negative infinity", -kInf, "-Infinity"},
      {"empty string", "", R"("")"},
      {"escapes", std::string("\"\\/\n\r\t\b\f\x01\x1f", 10), R"("\"\\/\n\r\t\b\f\u0001\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"delete is escaped like Python", "\x7f", R"("\u007f")"},
      {"latin-1", "caf\u00e9", R"("caf\u00e9")"},
      {"bmp", "\u20ac\uffff", R"("\u20ac\uffff")"},
      {"astral as surrogate pair", "\U0001F600", R"("\ud83d\ude00")"},
      {"last code point", "\U0010FFFF", R"("\udbff\udfff")"},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence is one replacement", "\xe2\x82", R"("\ufffd")"},
      {"truncated sequence before ascii", "\xf0\x9f\x98!", R"("\ufffd!")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"empty array", Value::array(), "[]"},
      {"empty object", Value::object(), "{}"},
      {"nesting", parse(R"({"a": [1, {"b": []}], "c": {}})"), R"({"a": [1, {"b": []}], "c": {}})"},
      {"insertion order", parse(R"({"z": 1, "a": 2})"), R"({"z": 1, "a": 2})"},
      {"escaped key", Value{{"\u00e9\n", 1.5}}, R"({"\u00e9\n": 1.5})"},
  };
  // Each row uses the default NonFinite mode, which writes non-finite values instead of rejecting
  // them.
  for (const auto& c : cases) EXPECT_EQ(json::dumps(c.value), c.expected) << c.name;
}

// Expects Python's indent output. Each element sits on its own line with no trailing space after
// the comma, and empty containers stay "{}" and "[]". An indent of 0 still breaks lines but
// indents nothing.
TEST(Dumps, WritesPythonIndentedText) {
  struct Case {
    const char* name;
    Value value;
    int indent;
    std::string expected;
  };
  const Case cases[] = {
      {"scalar", 1, 2, "1"},
      {"empty object", Value::object(), 2, "{}"},
      {"empty array", Value::array(), 2, "[]"},
      {"nested", parse(R"({"a": [1, 2], "b": {}, "c": [[]]})"), 2,
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [\n    []\n  ]\n}"},
      {"indent four", parse(R"({"k": ["\u00e9"]})"), 4, "{\n    \"k\": [\n        \"\\u00e9\"\n    ]\n}"},
      {"indent zero keeps newlines", parse("[1, 2]"), 0, "[\n1,\n2\n]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::dumps_indented(c.value, c.indent), c.expected) << c.name;
}

// The values are copies of one parsed tree, changed through operator[] by key and then by array
// index, so the bad number sits two levels deep. Reject mode must find it there and throw
// std::invalid_argument. Without reject, the same tree is written with -Infinity.
TEST(Dumps, RejectsNonFiniteOnlyWhenAsked) {
  const Value nested = parse(R"({"a": [1.5, null]})");
  Value with_nan = nested;
  with_nan["a"][1] = kNaN;
  Value with_inf = nested;
  with_inf["a"][1] = -kInf;

  EXPECT_EQ(json::dumps(nested, json::NonFinite::reject), R"({"a": [1.5, null]})");
  EXPECT_THROW(json::dumps(with_nan, json::NonFinite::reject), std::invalid_argument);
  EXPECT_THROW(json::dumps_indented(with_inf, 2, json::NonFinite::reject), std::invalid_argument);
  EXPECT_EQ(json::dumps(with_inf), R"({"a": [1.5, -Infinity]})");
}

// Binary values have no JSON form, so both writers must throw, even when the value is nested
// inside an array.
TEST(Dumps, RejectsBinaryValues) {
  const Value binary = Value::binary({1, 2, 3});
  EXPECT_THROW(json::dumps(binary), std::invalid_argument);
  EXPECT_THROW(json::dumps_indented(Value::array({binary})), std::invalid_argument);
}

TEST(PyRepr, QuotesAndEscapesLikePython) {
  const TextCase cases[] = {
      {"none", nullptr, "None"},
      {"true", true, "True"},
      {"false", false, "False"},
      {"int", -3, "-3"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"float", 1.0, "1.0"},
      {"exponent float", 1e16, "1e+16"},
      {"nan", kNaN, "nan"},
      {"plain", "abc", "'abc'"},
      {"empty", "", "''"},
      {"single quote switches to double", "it's", R"("it's")"},
      {"double quote keeps single", R"(say "hi")", R"('say "hi"')"},
      {"both quotes escape the single", R"(it's "x")", R"('it\'s "x"')"},
      {"backslash", R"(a\b)", R"('a\\b')"},
      {"named controls", "\n\t\r", R"('\n\t\r')"},
      {"other controls", std::string("\x01\x7f\0", 3), R"('\x01\x7f\x00')"},
      {"C1 control", "\u0085", R"('\x85')"},
      {"no-break space", "\u00a0", R"('\xa0')"},
      {"soft hyphen", "\u00ad", R"('\xad')"},
      {"printable latin-1 kept", "caf\u00e9", "'caf\u00e9'"},
      {"line separator", "\u2028", R"('\u2028')"},
      {"zero width space", "\u200b", R"('\u200b')"},
      {"byte order mark", "\ufeff", R"('\ufeff')"},
      {"ideographic space", "\u3000", R"('\u3000')"},
      {"noncharacter", "\ufffe", R"('\ufffe')"},
      {"private use", "\ue000", R"('\ue000')"},
      {"astral printable kept", "\U0001F600", "'\U0001F600'"},
      {"astral format char", "\U000E0001", R"('\U000e0001')"},
      {"astral private use", "\U000F0000", R"('\U000f0000')"},
      {"unassigned plane", "\U00050000", R"('\U00050000')"},
      {"invalid byte becomes replacement", "a\xff", "'a\ufffd'"},
      {"list", parse(R"([1, "a", null, true])"), "[1, 'a', None, True]"},
      {"map", parse(R"({"key": "text", "n": 1})"), "{'key': 'text', 'n': 1}"},
      {"empty list", Value::array(), "[]"},
      {"empty map", Value::object(), "{}"},
      {"nested", parse(R"({"it's": [[], {"x": 0.5}]})"), R"({"it's": [[], {'x': 0.5}]})"},
      {"bytes", Value::binary({0, 'a', '\''}), R"(b"\x00a'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::py_repr(c.value), c.expected) << c.name;
}

// Expects Python's str(). A top-level string is written bare, but strings inside containers are
// still quoted as in repr.
TEST(PyStr, StringsBareEverythingElseRepr) {
  const TextCase cases[] = {
      {"string", "hello", "hello"},
      {"string with quotes", R"(it's "x")", R"(it's "x")"},
      {"none", nullptr, "None"},
      {"bool", false, "False"},
      {"float", 1.5, "1.5"},
      {"integral float", 3.0, "3.0"},
      {"list", parse(R"(["a"])"), "['a']"},
      {"map", parse(R"({"a": null})"), "{'a': None}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::py_str(c.value), c.expected) << c.name;
}

// Expects round() on the exact binary value, with exact ties going to the even digit. 2.675 is
// stored slightly below the tie, so it gives 2.67, while 0.125 is an exact tie and gives 0.12. A
// negative ndigits rounds to tens or hundreds: 1250 at -2 is a tie and gives 1200.
TEST(PyRound, RoundsTheExactValueHalfToEven) {
  struct Case {
    const char* name;
    double value;
    int ndigits;
    double expected;
  };
  const Case cases[] = {
      {"2.675 is below the tie", 2.675, 2, 2.67},
      {"negative 2.675", -2.675, 2, -2.67},
      {"1.005 is below the tie", 1.005, 2, 1.0},
      {"0.285 is below the tie", 0.285, 2, 0.28},
      {"half to even zero", 0.5, 0, 0.0},
      {"half to even two from 1.5", 1.5, 0, 2.0},
      {"half to even two from 2.5", 2.5, 0, 2.0},
      {"negative half keeps sign", -0.5, 0, -0.0},
      {"exact tie 0.125", 0.125, 2, 0.12},
      {"exact tie 0.375", 0.375, 2, 0.38},
      {"hundreds", 1234.5678, -2, 1200.0},
      {"tie at hundreds", 1250.0, -2, 1200.0},
      {"tie at hundreds up", 1350.0, -2, 1400.0},
      {"tie to zero tens", 5.0, -1, 0.0},
      {"tie to twenty", 15.0, -1, 20.0},
      {"carry into a new digit", 999.9, 0, 1000.0},
      {"small", 0.0001234, 5, 0.00012},
      {"far below the place", 1e300, -301, 0.0},
      {"below every place", 123.0, -400, 0.0},
      {"more digits than needed", 123.456, 400, 123.456},
      {"smallest subnormal to 323 places", 5e-324, 323, 0.0},
      {"smallest subnormal kept", 5e-324, 324, 5e-324},
      {"nan", kNaN, 2, kNaN},
      {"infinity", kInf, 2, kInf},
  };
  // Compares bit patterns because plain double equality would reject NaN == NaN and accept -0.0 ==
  // 0.0, and both of those cases matter here.
  for (const auto& c : cases)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(json::py_round(c.value, c.ndigits)),
              std::bit_cast<std::uint64_t>(c.expected))
        << c.name << ": got " << json::float_repr(json::py_round(c.value, c.ndigits));
}

// Rounding the largest double to -308 or -307 places rounds up past the largest finite value, so
// py_round must throw std::overflow_error. 1.2e308 rounds down to 1e308 and succeeds.
TEST(PyRound, ThrowsWhenTheRoundedValueOverflows) {
  EXPECT_THROW(json::py_round(1.7976931348623157e308, -308), std::overflow_error);
  EXPECT_THROW(json::py_round(1.7976931348623157e308, -307), std::overflow_error);
  EXPECT_EQ(json::py_round(1.2e308, -308), 1e308);
}

// Expects Python's fixed formatting. It uses the exact binary expansion, so 0.1 at 20 places ends
// in ...555. Ties go to even on the exact value. A minus sign stays on -0.0 and on values that
// round to zero, a negative count acts as 0, and NaN loses its sign.
TEST(Fixed, WritesPythonFixedPrecision) {
  struct Case {
    const char* name;
    double value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {"2.675 is below the tie", 2.675, 2, "2.67"},
      {"exact tie to even", 0.125, 2, "0.12"},
      {"exact tie up to even", 0.375, 2, "0.38"},
      {"half to zero", 0.5, 0, "0"},
      {"half to two", 1.5, 0, "2"},
      {"negative zero", -0.0, 2, "-0.00"},
      {"negative rounds to zero", -0.001, 2, "-0.00"},
      {"large", 1e16, 1, "10000000000000000.0"},
      {"exact binary digits", 0.1, 20, "0.10000000000000000555"},
      {"third", 1.0 / 3.0, 5, "0.33333"},
      {"no decimals", 123.456, 0, "123"},
      {"negative decimals count as zero", 2.5, -1, "2"},
      {"nan", -kNaN, 2, "nan"},
      {"negative infinity", -kInf, 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::fixed(c.value, c.decimals), c.expected) << c.name;
}

// Sets TZ for one test and restores it after.
class TimeZone {
 public:
  // Saves any TZ already set. tzset() is needed so the C time functions read the new TZ value.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the saved TZ, or removes TZ if none was saved, and calls tzset() again so later
  // cases see it.
  ~TimeZone() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }
  // Not copyable, so only one object restores a given saved value.
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  // Empty means TZ was unset when the object was built.
  std::string old_;
};

// Expects Python's datetime isoformat of the local time. Microseconds are left out when they are
// zero and written as six digits otherwise. Sub-microsecond parts are cut off, and times before
// the epoch count backwards, so epoch minus 1 µs is 23:59:59.999999. The TZ strings follow POSIX,
// where "-5:30" is east of UTC. Example: 951782400 s is 2000-02-29 00:00 UTC, so in EST5 it is
// 19:00 on the 28th.
TEST(IsoTimestampLocal, WritesLocalTimeLikeDatetimeIsoformat) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    const char* tz;
    system_clock::time_point when;
    const char* expected;
  };
  // A default time_point is the epoch of system_clock, which is the Unix epoch.
  const system_clock::time_point epoch{};
  const Case cases[] = {
      {"epoch, no microseconds", "UTC0", epoch, "1970-01-01T00:00:00"},
      {"one microsecond", "UTC0", epoch + microseconds(1), "1970-01-01T00:00:00.000001"},
      {"before the epoch", "UTC0", epoch - microseconds(1), "1969-12-31T23:59:59.999999"},
      {"leap day", "UTC0", epoch + seconds(951782400), "2000-02-29T00:00:00"},
      {"half-hour zone east", "XST-5:30", epoch + microseconds(123456), "1970-01-01T05:30:00.123456"},
      {"zone west crosses the day", "EST5", epoch + seconds(951782400), "2000-02-28T19:00:00"},
      {"nanoseconds are cut", "UTC0", epoch + std::chrono::nanoseconds(999), "1970-01-01T00:00:00"},
  };
  for (const auto& c : cases) {
    // The zone is created inside the loop, so each case gets its own TZ and the old one is
    // restored before the next case.
    TimeZone zone(c.tz);
    EXPECT_EQ(json::iso_timestamp_local(c.when), c.expected) << c.name;
  }
}

// Each maximal ill-formed subpart becomes one U+FFFD. Example: in E2 E2 82 AC, the first E2
// expects a byte in 80..BF, sees E2, and fails after one byte; then E2 82 AC decodes to U+20AC.
TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<char32_t> expected;
  };
  const Case cases[] = {
      {"ascii", "a", {'a'}},
      {"two bytes", "\xc3\xa9", {0xE9}},
      {"four bytes", "\xf0\x9f\x98\x80", {0x1F600}},
      {"lone lead at the end", "a\xc3", {'a', 0xFFFD}},
      {"lead then ascii", "\xe2\x82z", {0xFFFD, 'z'}},
      {"lead then lead", "\xe2\xe2\x82\xac", {0xFFFD, 0x20AC}},
      {"overlong three bytes", "\xe0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"invalid lead bytes", "\xf5\xff", {0xFFFD, 0xFFFD}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    // The loop ends only because each call consumes at least the lead byte.
    for (std::size_t pos = 0; pos < c.bytes.size();)
      got.push_back(json::detail::next_code_point(c.bytes, pos));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Each rule on the same malformed bytes: what each step decodes (0 for a failure; no case
// decodes U+0000) and the bytes it consumed.
TEST(Utf8, EachRuleOnMalformedBytes) {
  using json::detail::Utf8Rule;
  struct Step {
    char32_t cp;  // 0: not a code point
    std::size_t bytes;
    bool operator==(const Step&) const = default;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Step> well_formed;
    std::vector<Step> bit_pattern;
  };
  // Example: C1 BF under well_formed fails twice, one byte each, because well-formed leads start
  // at C2. Under bit_pattern the pair decodes to (0x01 << 6) | 0x3F = 0x7F in two bytes. F8 is
  // beyond both rules' leads, so it fails on its own in both.
  const Case cases[] = {
      {"euro sign", "\xe2\x82\xac", {{0x20AC, 3}}, {{0x20AC, 3}}},
      {"lone continuation", "\x80", {{0, 1}}, {{0, 1}}},
      {"lead cut by the end", "\xe2\x82", {{0, 2}}, {{0, 1}, {0, 1}}},
      {"lead then ascii", "\xe2\x82z", {{0, 2}, {'z', 1}}, {{0, 1}, {0, 1}, {'z', 1}}},
      {"overlong two bytes", "\xc1\xbf", {{0, 1}, {0, 1}}, {{0x7F, 2}}},
      {"overlong three bytes", "\xe0\x81\x81", {{0, 1}, {0, 1}, {0, 1}}, {{0x41, 3}}},
      {"encoded surrogate", "\xed\xa0\x80", {{0, 1}, {0, 1}, {0, 1}}, {{0xD800, 3}}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, {{0x110000, 4}}},
      {"lead F7", "\xf7\xbf\xbf\xbf", {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, {{0x1FFFFF, 4}}},
      {"lead F8", "\xf8\x80", {{0, 1}, {0, 1}}, {{0, 1}, {0, 1}}},
      {"four bytes broken at the third", "\xf0\x9f\x98z", {{0, 3}, {'z', 1}},
       {{0, 1}, {0, 1}, {0, 1}, {'z', 1}}},
  };
  for (const auto& c : cases) {
    for (const Utf8Rule rule : {Utf8Rule::well_formed, Utf8Rule::bit_pattern}) {
      std::vector<Step> got;
      for (std::size_t pos = 0; pos < c.bytes.size();) {
        const std::size_t start = pos;
        const std::optional<char32_t> cp = json::detail::decode_utf8(c.bytes, pos, rule);
        // The decoder advances pos, so pos - start is the number of bytes this step consumed.
        got.push_back({cp.value_or(0), pos - start});
      }
      const auto& expected = rule == Utf8Rule::well_formed ? c.well_formed : c.bit_pattern;
      EXPECT_TRUE(got == expected) << c.name << (rule == Utf8Rule::well_formed ? " (well formed)" : " (bit pattern)");
    }
  }
}

// Numbers that the writer would print differently from the input are kept as their text. These
// include integers outside int64 minimum to uint64 maximum, trailing zeros, E, and forms that are
// not the float's repr. is_number is false for them, both writers emit the text verbatim, repr
// shows what Python's json.loads gives, and truthiness follows the numeric value. Example: "1e-7"
// is kept as text because repr of that float is "1e-07".
TEST(ParseKeepingNumbers, NumbersTheWriterWouldChangeComeBackAsWritten) {
  struct Case {
    const char* name;
    const char* text;
    bool number_text;      // held as its text
    const char* written;   // dumps of the parsed value
    const char* repr;      // py_repr, as Python shows the number json.loads gives
    bool truthy;
  };
  const Case cases[] = {
      {"integer beyond 64 bits", "123456789012345678901234567890", true, "123456789012345678901234567890",
       "123456789012345678901234567890", true},
      {"negative beyond 64 bits", "-98765432109876543210", true, "-98765432109876543210", "-98765432109876543210", true},
      {"one below the signed minimum", "-9223372036854775809", true, "-9223372036854775809", "-9223372036854775809", true},
      {"one above the unsigned maximum", "18446744073709551616", true, "18446744073709551616", "18446744073709551616", true},
      {"signed minimum", "-9223372036854775808", false, "-9223372036854775808", "-9223372036854775808", true},
      {"unsigned maximum", "18446744073709551615", false, "18446744073709551615", "18446744073709551615", true},
      {"trailing zero", "1.50", true, "1.50", "1.5", true},
      {"upper-case exponent", "1E+3", true, "1E+3", "1000.0", true},
      {"exponent without its zero", "1e-7", true, "1e-7", "1e-07", true},
      {"more digits than a double holds", "3.14159265358979323846", true, "3.14159265358979323846", "3.141592653589793", true},
      {"zero with an exponent", "0e5", true, "0e5", "0.0", false},
      {"underflow to zero", "-1e-400", true, "-1e-400", "-0.0", false},
      {"repr of a float stays a float", "0.1", false, "0.1", "0.1", true},
      {"repr with exponent stays a float", "1e-07", false, "1e-07", "1e-07", true},
      {"integral float", "2.0", false, "2.0", "2.0", true},
      {"negative zero float", "-0.0", false, "-0.0", "-0.0", false},
      {"negative zero integer reads as 0, as in Python", "-0", false, "0", "0", false},
      {"plain integer", "42", false, "42", "42", true},
  };
  for (const Case& c : cases) {
    const std::optional<Value> v = json::parse_keeping_numbers(c.text);
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_EQ(json::is_number_text(*v), c.number_text) << c.name;
    EXPECT_EQ(v->is_number(), !c.number_text) << c.name;
    EXPECT_EQ(json::dumps(*v), c.written) << c.name;
    // A single-argument dumps_indented uses an indent of 2, which is why the expected text starts
    // with "[\n  ".
    EXPECT_EQ(json::dumps_indented(Value::array({*v})), std::string("[\n  ") + c.written + "\n]") << c.name;
    EXPECT_EQ(json::py_repr(*v), c.repr) << c.name;
    EXPECT_EQ(json::truthy(*v), c.truthy) << c.name;
  }
}

TEST(ParseKeepingNumbers, EverythingElseReadsAsValueParseReadsIt) {
  const char* text = R"({"s": "caf\u00e9 \ud83d\ude00 \"q\"", "n": null, "t": true, "f": false,
      "list": [1, -2, 0.5, [], {}], "deep": {"a": {"b": [{"c": 1e+16}]}}})";
  // The optional is compared with the Value directly, so a nullopt result fails this check.
  EXPECT_EQ(json::parse_keeping_numbers(text), Value::parse(text));

  // A key given twice keeps the first one's place and the last one's value (Python's dict).
  EXPECT_EQ(json::dumps(*json::parse_keeping_numbers(R"({"b": 1.50, "a": 1, "b": [1E2]})")), R"({"b": [1E2], "a": 1})");

  // Text that is not JSON, or a number beyond the range of a double (Value::parse refuses it too).
  for (const char* bad : {"", "{", "[1,]", "01", "1.", "{\"a\" 1}", "\"\xff\"", "1e400", "[1] x"}) {
    // Each input must yield nullopt; if the call threw instead, the test would fail.
    EXPECT_FALSE(json::parse_keeping_numbers(bad).has_value()) << bad;
  }
}

TEST(ParseKeepingNumbers, OtherBinaryValuesAreStillNoJson) {
  // Only number text is written; a binary value of any other subtype is refused as before.
  Value other = Value::binary({'1', '2'}, 7);
  // Only binary values that hold number text get written. Any other binary value still throws,
  // while repr shows it as a bytes literal.
  EXPECT_THROW(json::dumps(other), std::invalid_argument);
  EXPECT_EQ(json::py_repr(other), "b'12'");
}

// Expects Python's truth values. null, false, zeros including -0.0, and empty strings and
// containers are false. Non-empty strings such as "0" and " ", and containers holding falsy items,
// are true.
TEST(Truthy, PythonTruthValues) {
  for (const char* falsy : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json::truthy(json::Value::parse(falsy))) << falsy;
  }
  for (const char* truthy : {"true", "1", "-1", "0.5", "\" \"", "\"0\"", "[0]", "{\"a\": null}", "18446744073709551615"}) {
    EXPECT_TRUE(json::truthy(json::Value::parse(truthy))) << truthy;
  }
}

}  // namespace
