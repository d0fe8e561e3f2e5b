// Encoding throughput of velmaris's cl100k_base tokenizer next to Python tiktoken's
// `encode_ordinary`, single-threaded, on the same seeded corpus as the differential test, in
// one run. Prints the first-use cost, MB/s per repetition for both, the medians and the ratio.
//
//   tokenizer_bench <source dir> [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "lib/tokenizer/corpus.h"
#include "lib/tokenizer/tokenizer.h"

namespace {

// On an even count it averages the middle two values, so {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tokenizer_bench <source dir> [repetitions]\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  using Clock = std::chrono::steady_clock;

  const auto load_start = Clock::now();
  const auto& enc = tokenizer::cl100k_base();
  const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
  const auto second_start = Clock::now();
  (void)tokenizer::cl100k_base();
  const double second_us = std::chrono::duration<double, std::micro>(Clock::now() - second_start).count();
  std::printf("first use of cl100k_base() (rank table, pattern JIT): %.2f ms; later calls: %.3f us\n", load_ms,
              second_us);

  // Builds the same seeded corpus that the differential test uses, so both encoders see identical
  // documents.
  const auto docs = tokenizer::testing::generate_corpus(20260515, 6'000'000);
  std::size_t bytes = 0;
  std::string input;
  // The peer's input file holds the document count, then for each document its length, its bytes
  // and two zero words.
  tokenizer::testing::put_u32(input, static_cast<std::uint32_t>(docs.size()));
  for (const auto& d : docs) {
    bytes += d.text.size();
    tokenizer::testing::put_u32(input, static_cast<std::uint32_t>(d.text.size()));
    input += d.text;
    tokenizer::testing::put_u32(input, 0);
    tokenizer::testing::put_u32(input, 0);
  }
  std::printf("corpus: %zu documents, %.2f MB\n", docs.size(), static_cast<double>(bytes) / 1e6);

  std::vector<double> ours;
  std::size_t tokens = 0;
  for (int r = 0; r < runs; ++r) {
    // The count is reset on each pass, so the printed figure covers one pass only.
    tokens = 0;
    const auto start = Clock::now();
    for (const auto& d : docs) tokens += enc.encode(d.text).size();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Throughput is bytes / seconds / 1e6. For example, 6,000,000 bytes in 0.5 s gives 12 MB/s.
    ours.push_back(static_cast<double>(bytes) / seconds / 1e6);
  }

  std::string dir = (std::filesystem::temp_directory_path() / "velmaris-tokenizer-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place, so it needs the string's writable buffer.
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  tokenizer::testing::write_tiktoken_file(enc, std::filesystem::path(dir) / "cl100k_base.tiktoken");
  tokenizer::testing::write_file(std::filesystem::path(dir) / "input", input);
  // The paths are wrapped in single quotes so the shell keeps them as single arguments even with
  // spaces in them.
  const std::string command = "python3 '" + (source / "lib/tokenizer/tiktoken_peer.py").string() + "' bench '" + dir +
                              "' " + std::to_string(runs);
  std::vector<double> theirs;
  {
    // The pipe lives in its own block so pclose waits for the Python process to finish before the
    // temporary directory is removed.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    double v;
    while (pipe && std::fscanf(pipe.get(), "%lf", &v) == 1) theirs.push_back(v);
  }
  std::filesystem::remove_all(dir);
  // A failed or crashed peer gives fewer timings than runs, and that is reported as an error.
  if (theirs.size() != static_cast<std::size_t>(runs)) {
    std::fprintf(stderr, "tokenizer_bench: tiktoken gave %zu of %d timings: %s\n", theirs.size(), runs, command.c_str());
    return 1;
  }

  const auto print = [](const char* name, const std::vector<double>& v) {
    std::printf("%-28s", name);
    for (const double x : v) std::printf(" %7.2f", x);
    std::printf("   median %7.2f MB/s\n", median(v));
  };
  std::printf("%zu tokens per pass; %d passes each, MB/s:\n", tokens, runs);
  print("velmaris encode", ours);
  print("tiktoken encode_ordinary", theirs);
  // A value above 1 means velmaris encoded faster than tiktoken.
  std::printf("ratio (velmaris / tiktoken, medians): %.2fx\n", median(ours) / median(theirs));
  return 0;
}
