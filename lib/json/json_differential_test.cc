// Differential tests: the writers against python3 on seeded, generated values.
//
// Each generated value travels to Python as a token tree built from the generator's own data
// (floats as IEEE bit patterns, strings as hex bytes), never as text from the code under
// test. One python3 process answers a whole batch. A mismatch names the seed that rebuilds
// the value: value i of a batch comes from seed kBaseSeed + i.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/json/json.h"
#include "lib/json/unicode.h"

namespace {

// VELMARIS_TEST_SEED replaces the default base seed, to explore other values.
const std::uint64_t kBaseSeed = [] {
  const char* text = std::getenv("VELMARIS_TEST_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : std::uint64_t{20260515};
}();

std::string hex_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string float_token(double value) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "d%016" PRIx64, std::bit_cast<std::uint64_t>(value));
  return buf;
}

// What kind of text the generated strings may hold.
enum class Chars {
  any,       // every code point, plus ill-formed UTF-8 bytes
  assigned,  // only code points whose printability is known exactly
};

class Generator {
 public:
  Generator(std::uint64_t seed, Chars chars) : rng_(seed), chars_(chars) {}

  // A random value, and its token tree appended to `tokens`.
  json::Value value(std::string& tokens, int depth = 0) {
    // Mostly containers at the top, only scalars at the deepest level.
    const int kind = depth == 0 && pick(3) != 0 ? static_cast<int>(6 + pick(3))
                                                : static_cast<int>(pick(depth >= 4 ? 6 : 9));
    switch (kind) {
      case 0: tokens += "n"; return nullptr;
      case 1: {
        const bool b = pick(2) == 0;
        tokens += b ? "t" : "f";
        return b;
      }
      case 2:
      case 3: return integer(tokens);
      case 4: {
        const double d = floating();
        tokens += float_token(d);
        return d;
      }
      case 5: {
        const std::string s = string(chars_ == Chars::any ? Chars::any : Chars::assigned);
        tokens += "s" + hex_bytes(s);
        return s;
      }
      case 6:
      case 7: {
        json::Value array = json::Value::array();
        const int n = pick(6);
        tokens += "a" + std::to_string(n);
        for (int i = 0; i < n; ++i) {
          tokens += ' ';
          array.push_back(value(tokens, depth + 1));
        }
        return array;
      }
      default: {
        json::Value object = json::Value::object();
        const int n = pick(6);
        tokens += "o" + std::to_string(n);
        for (int i = 0; i < n; ++i) {
          // Keys stay well-formed so that no two distinct keys meet after U+FFFD replacement.
          std::string key = string(Chars::assigned);
          while (object.contains(key)) key += static_cast<char>('a' + pick(26));
          tokens += " s" + hex_bytes(key) + ' ';
          object[key] = value(tokens, depth + 1);
        }
        return object;
      }
    }
  }

  double floating() {
    static const double kAwkward[] = {
        0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
        1.7976931348623157e308, -1.7976931348623157e308, 1e16, 1e-5, 1e-4, 0.0001, 1e-05,
        9999999999999998.0, 1e15, 1e17, 0.1, 0.2, 0.30000000000000004, 1e22, 1e23, 1.5e300,
        123456789012345680.0, 0.5, 2.675, 100.0, 1e-7, 4.35, 0.3,
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    switch (pick(7)) {
      case 0: return kAwkward[pick(std::size(kAwkward))];
      case 1: return std::bit_cast<double>(rng_());  // any bit pattern, NaNs included
      case 2:  // subnormal
        return std::bit_cast<double>((rng_() & 0x800FFFFFFFFFFFFFull));
      case 3:  // integral
        return static_cast<double>(static_cast<std::int64_t>(rng_()) >> pick(63));
      case 4: {  // short decimals around the exponent-form thresholds
        const double mantissa = static_cast<double>(pick(100000)) / 1000.0;
        return (pick(2) ? -1.0 : 1.0) * mantissa * std::pow(10.0, static_cast<int>(pick(30)) - 10);
      }
      default: {  // a random finite magnitude
        const double unit = std::uniform_real_distribution<double>(1.0, 10.0)(rng_);
        return unit * std::pow(10.0, static_cast<int>(pick(640)) - 320);
      }
    }
  }

  std::string string(Chars chars) {
    std::string s;
    const int n = pick(4) == 0 ? 0 : pick(13);
    for (int i = 0; i < n; ++i) {
      if (chars == Chars::any && pick(20) == 0) {
        s += ill_formed();
      } else {
        json::detail::append_utf8(s, code_point(chars));
      }
    }
    return s;
  }

  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

 private:
  json::Value integer(std::string& tokens) {
    json::Value v;
    std::string text;
    switch (pick(6)) {
      case 0: {
        const auto i = static_cast<std::int64_t>(pick(201)) - 100;
        v = i;
        text = std::to_string(i);
        break;
      }
      case 1:
      case 2: {
        const auto i = static_cast<std::int64_t>(rng_()) >> pick(64);
        v = i;
        text = std::to_string(i);
        break;
      }
      case 3: {
        const std::int64_t edges[] = {std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), 0, -1};
        const auto i = edges[pick(4)];
        v = i;
        text = std::to_string(i);
        break;
      }
      default: {
        const std::uint64_t u = pick(3) == 0 ? std::numeric_limits<std::uint64_t>::max()
                                             : rng_() >> pick(64);
        v = u;
        text = std::to_string(u);
        break;
      }
    }
    tokens += "i" + text;
    return v;
  }

  char32_t code_point(Chars chars) {
    // Code points of every kind the writers treat differently; all are assigned (or known
    // non-printable) in Unicode 14 and later unless `chars` is `any`.
    static const char32_t kSpecial[] = {
        '"', '\'', '\\', '/', '\n', '\r', '\t', '\b', '\f', 0x7F, 0x00, 0x1F, 0x85, 0xA0, 0xAD,
        0xFF, 0x2028, 0x2029, 0x200B, 0x200D, 0x202E, 0x2060, 0x3000, 0xFEFF, 0xFFFD, 0xFFFE,
        0xFFFF, 0xFDD0, 0xE000, 0xF8FF, 0x1680, 0x061C, 0x110BD, 0x1D173, 0xE0001, 0xE0041,
        0xE0100, 0xF0000, 0x10FFFD, 0x10FFFF, 0x1F600, 0x1F9D1, 0x10000, 0x20000, 0x50000};
    switch (pick(8)) {
      case 0:
      case 1: return static_cast<char32_t>(0x20 + pick(0x5F));  // printable ASCII
      case 2: return kSpecial[pick(std::size(kSpecial))];
      case 3: return static_cast<char32_t>(pick(0x100));  // controls and Latin-1
      case 4: return static_cast<char32_t>(0x391 + pick(0x11));    // Greek capitals
      case 5: return static_cast<char32_t>(0x4E00 + pick(0x51A0));  // CJK
      case 6: return static_cast<char32_t>(0x1F600 + pick(0x50));  // emoji
      default:
        if (chars == Chars::assigned) return static_cast<char32_t>(0x2000 + pick(0x65));  // punctuation
        for (;;) {  // any scalar value
          const auto cp = static_cast<char32_t>(pick(0x110000));
          if (cp < 0xD800 || cp > 0xDFFF) return cp;
        }
    }
  }

  std::string ill_formed() {
    static const char* const kBad[] = {"\x80", "\xBF", "\xC0\xAF", "\xC1\x81", "\xC3",
                                       "\xE2\x82", "\xED\xA0\x80", "\xED\xBF\xBF", "\xE0\x80\x80",
                                       "\xF0\x9F\x98", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
                                       "\xF5\x80", "\xFE", "\xFF", "\xE2\x28\xA1"};
    return kBad[pick(std::size(kBad))];
  }

  std::mt19937_64 rng_;
  Chars chars_;
};

// Runs the reference script in `mode` on `input` and splits its answer at NUL bytes.
std::vector<std::string> run_python(const std::string& mode, const std::string& input) {
  const char* source = std::getenv("VELMARIS_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("VELMARIS_SOURCE_DIR is not set");
  const std::string script = std::string(source) + "/lib/json/json_differential.py";
  const auto input_path = std::filesystem::temp_directory_path() /
                          ("velmaris_json_" + mode + "_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream file(input_path, std::ios::binary);
    file << input;
    if (!file) throw std::runtime_error("cannot write " + input_path.string());
  }
  const std::string command =
      "python3 '" + script + "' " + mode + " < '" + input_path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start: " + command);
  std::string output;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(input_path);
  if (status != 0) throw std::runtime_error("python3 failed (" + std::to_string(status) + "): " + command);

  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(output.substr(start, end - start));
  if (start != output.size()) parts.push_back(output.substr(start));
  return parts;
}

TEST(JsonDifferential, DumpsMatchesPythonOnGeneratedValues) {
  constexpr int kValues = 12000;
  std::vector<json::Value> values;
  std::string input;
  for (int i = 0; i < kValues; ++i) {
    Generator gen(kBaseSeed + static_cast<std::uint64_t>(i), Chars::any);
    values.push_back(gen.value(input));
    input += '\n';
  }
  const auto expected = run_python("dumps", input);
  ASSERT_EQ(expected.size(), 2u * kValues);
  int compared = 0;
  for (int i = 0; i < kValues; ++i) {
    const auto seed = kBaseSeed + static_cast<std::uint64_t>(i);
    ASSERT_EQ(json::dumps(values[static_cast<std::size_t>(i)]), expected[2 * static_cast<std::size_t>(i)])
        << "compact text of the value from seed " << seed;
    ASSERT_EQ(json::dumps_indented(values[static_cast<std::size_t>(i)]),
              expected[2 * static_cast<std::size_t>(i) + 1])
        << "indented text of the value from seed " << seed;
    ++compared;
  }
  EXPECT_EQ(compared, kValues);
}

TEST(JsonDifferential, ReprMatchesPythonOnGeneratedValues) {
  constexpr int kValues = 4000;
  std::vector<json::Value> values;
  std::string input;
  for (int i = 0; i < kValues; ++i) {
    Generator gen(kBaseSeed + static_cast<std::uint64_t>(i), Chars::assigned);
    values.push_back(gen.value(input));
    input += '\n';
  }
  const auto expected = run_python("repr", input);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i)
    ASSERT_EQ(json::py_repr(values[static_cast<std::size_t>(i)]), expected[static_cast<std::size_t>(i)])
        << "repr of the value from seed " << kBaseSeed + static_cast<std::uint64_t>(i);
}

TEST(JsonDifferential, RoundAndFixedMatchPython) {
  constexpr int kCases = 20000;
  std::vector<std::pair<double, int>> cases;
  std::string input;
  for (int i = 0; i < kCases; ++i) {
    Generator gen(kBaseSeed + static_cast<std::uint64_t>(i), Chars::any);
    double v = gen.floating();
    if (!std::isfinite(v) && gen.pick(2) == 0) v = 2.5;
    int ndigits = 0;
    switch (gen.pick(5)) {
      case 0: {  // halves of small binary fractions: exact decimal ties
        v = static_cast<double>(static_cast<std::int64_t>(gen.pick(20001)) - 10000) /
            static_cast<double>(1u << gen.pick(8));
        ndigits = static_cast<int>(gen.pick(8)) - 1;
        break;
      }
      case 1: ndigits = static_cast<int>(gen.pick(660)) - 330; break;
      default: ndigits = static_cast<int>(gen.pick(40)) - 20; break;
    }
    cases.emplace_back(v, ndigits);
    input += float_token(v) + ' ' + std::to_string(ndigits) + '\n';
  }
  const auto expected = run_python("round", input);
  ASSERT_EQ(expected.size(), 2u * kCases);
  for (int i = 0; i < kCases; ++i) {
    const auto [v, ndigits] = cases[static_cast<std::size_t>(i)];
    std::string rounded;
    try {
      rounded = json::float_repr(json::py_round(v, ndigits));
    } catch (const std::overflow_error&) {
      rounded = "OverflowError";
    }
    const auto at = 2 * static_cast<std::size_t>(i);
    ASSERT_EQ(rounded, expected[at]) << "round(" << json::float_repr(v) << " [" << float_token(v)
                                     << "], " << ndigits
                                     << "), seed " << kBaseSeed + static_cast<std::uint64_t>(i);
    if (ndigits >= 0) {
      ASSERT_EQ(json::fixed(v, ndigits), expected[at + 1])
          << "fixed(" << json::float_repr(v) << " [" << float_token(v) << "], " << ndigits
          << "), seed "
          << kBaseSeed + static_cast<std::uint64_t>(i);
    }
  }
}

TEST(JsonDifferential, PrintableAgreesWithPythonOnEveryAssignedCodePoint) {
  const auto answer = run_python("printable", "");
  ASSERT_EQ(answer.size(), 1u);
  const std::string& letters = answer[0];
  ASSERT_EQ(letters.size(), 0x110000u);
  int unassigned_called_printable = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    const bool ours = json::detail::is_printable(cp);
    const char python = letters[cp];
    if (python == 'U') {
      // Unassigned code points are non-printable to Python; ours may only err towards
      // printable, never call an assigned character's status wrongly.
      if (ours) ++unassigned_called_printable;
      continue;
    }
    ASSERT_EQ(ours, python == 'P') << "code point U+" << std::hex << static_cast<unsigned>(cp);
  }
  // Planes 4 to 13 alone hold 655,360 unassigned code points that must stay non-printable;
  // what is left over is the scattered unassigned space of planes 0 to 3 and 14.
  RecordProperty("unassigned_called_printable", unassigned_called_printable);
  EXPECT_LT(unassigned_called_printable, 0x20000);
}

}  // namespace
