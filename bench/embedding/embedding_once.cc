// The cold start of an embedding: a process that finds the model (embedding::locate_model, or
// the folder given), loads it, embeds its argument once, prints three values and exits. Timed
// whole, from exec to exit, by bench/embedding/bench.py.
//
//   embedding_once <text> [model folder]
#include <cstdio>

#include "lib/embedding/model.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: embedding_once <text> [model folder]\n");
    return 2;
  }
  std::filesystem::path dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    auto where = embedding::locate_model(embedding::process_environment());
    if (!where.ok()) {
      std::fprintf(stderr, "embedding_once: %s\n", where.error().message.c_str());
      return 1;
    }
    dir = where->dir;
  }
  auto model = embedding::Model::load(dir);
  if (!model.ok()) {
    std::fprintf(stderr, "embedding_once: %s\n", model.error().message.c_str());
    return 1;
  }
  const auto v = model->embed(argv[1]);
  if (!v.ok()) {
    std::fprintf(stderr, "embedding_once: %s\n", v.error().message.c_str());
    return 1;
  }
  std::printf("%.7f %.7f %.7f\n", static_cast<double>((*v)[0]), static_cast<double>((*v)[1]),
              static_cast<double>((*v)[2]));
  return 0;
}
