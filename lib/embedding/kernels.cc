#include "lib/embedding/kernels.h"

#include <cmath>

// Each function exists in three variants, chosen once by the dynamic loader for this CPU.
#define VELMARIS_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

namespace embedding::detail {

VELMARIS_CLONES void gelu(float* __restrict x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

VELMARIS_CLONES void softmax_rows(float* __restrict x, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* __restrict row = x + r * n;
    float top = row[0];
    for (std::size_t j = 1; j < n; ++j) top = row[j] > top ? row[j] : top;
    float sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      row[j] = std::exp(row[j] - top);
      sum += row[j];
    }
    const float inv = 1.0f / sum;
    for (std::size_t j = 0; j < n; ++j) row[j] *= inv;
  }
}

VELMARIS_CLONES void add(float* __restrict x, const float* __restrict y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

VELMARIS_CLONES void layer_norm(float* __restrict x, std::size_t rows, std::size_t n, const float* __restrict g,
                                const float* __restrict b, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* __restrict row = x + r * n;
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += row[j];
    const double mean = sum / static_cast<double>(n);
    double sq = 0;
    for (std::size_t j = 0; j < n; ++j) sq += (row[j] - mean) * (row[j] - mean);
    const auto inv = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(n) + static_cast<double>(eps)));
    const auto m = static_cast<float>(mean);
    for (std::size_t j = 0; j < n; ++j) row[j] = (row[j] - m) * inv * g[j] + b[j];
  }
}

}  // namespace embedding::detail
