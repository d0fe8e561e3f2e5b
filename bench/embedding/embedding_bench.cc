// Embedding latency of velmaris's all-MiniLM-L6-v2 runtime, one thread, as a server that
// bench.py drives in turn with its peers (peers.py), so all of them are timed under the same
// machine load. Loads the model, embeds each text once untimed, prints "ready <load ms>"; then
// per line on standard input: "<i>" embeds text i and prints its milliseconds, "v <i>" prints
// the first 8 values of text i's vector.
//
//   embedding_bench <model folder> <text file>...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/embedding/model.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embedding_bench <model folder> <text file>...\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto load_start = Clock::now();
  auto model = embedding::Model::load(argv[1]);
  if (!model.ok()) {
    std::fprintf(stderr, "embedding_bench: %s\n", model.error().message.c_str());
    return 1;
  }
  const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  for (int f = 2; f < argc; ++f) {
    std::ifstream in(argv[f], std::ios::binary);
    texts.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = model->embed(texts.back());
    if (!v.ok()) {
      std::fprintf(stderr, "embedding_bench: %s\n", v.error().message.c_str());
      return 1;
    }
    vectors.push_back(std::move(v).value());
  }
  std::printf("ready %.4f\n", load_ms);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("v ")) {
      const auto& v = vectors.at(std::stoul(line.substr(2)));
      for (int i = 0; i < 8; ++i) std::printf("%s%.7f", i ? " " : "", static_cast<double>(v[static_cast<std::size_t>(i)]));
      std::printf("\n");
    } else {
      const auto& text = texts.at(std::stoul(line));
      const auto start = Clock::now();
      const auto v = model->embed(text);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!v.ok()) return 1;
      std::printf("%.4f\n", ms);
    }
    std::fflush(stdout);
  }
  return 0;
}
