#include "lib/embedding/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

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


// The matrix products of one short text. Weights are read in place as PyTorch stores them,
// [out x in], so both operands of x * w^T run along the same index: each output is a dot
// product, a block of MR rows of a by NR rows of b keeps MR * NR vector sums in registers
// and every weight row is read once per MC rows of a (MC rows of a stay in the L2 cache).
namespace {

typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));

// The 16 sums of a 4 x 4 block's accumulators in one vector, by a tree of shuffles (lane
// r * 4 + s holds the sum of acc[r][s]), times alpha, stored as four rows of four.
__attribute__((always_inline)) inline void store_sums_4x4(const V16 (&acc)[4][4], float alpha, float* c, int ldc) {
  V16 s[8], u[4], w[2];
  for (int i = 0; i < 8; ++i) {
    const V16 x = acc[(2 * i) / 4][(2 * i) % 4], y = acc[(2 * i + 1) / 4][(2 * i + 1) % 4];
    s[i] = __builtin_shufflevector(x, y, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
           __builtin_shufflevector(x, y, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  }
  for (int i = 0; i < 4; ++i) {
    u[i] = __builtin_shufflevector(s[2 * i], s[2 * i + 1], 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +
           __builtin_shufflevector(s[2 * i], s[2 * i + 1], 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  }
  for (int i = 0; i < 2; ++i) {
    w[i] = __builtin_shufflevector(u[2 * i], u[2 * i + 1], 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29) +
           __builtin_shufflevector(u[2 * i], u[2 * i + 1], 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31);
  }
  const V16 sums = (__builtin_shufflevector(w[0], w[1], 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30) +
                    __builtin_shufflevector(w[0], w[1], 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31)) *
                   alpha;
  float lanes[16];
  __builtin_memcpy(lanes, &sums, sizeof(lanes));
  for (int r = 0; r < 4; ++r) __builtin_memcpy(c + static_cast<std::ptrdiff_t>(r) * ldc, lanes + 4 * r, 4 * sizeof(float));
}

template <class V, int W, int MR, int NR>
__attribute__((always_inline)) inline void gemm_nt_block(int k, float alpha, const float* a, int lda, int mr,
                                                         const float* b, int ldb, int nr, float* c, int ldc,
                                                         std::ptrdiff_t prefetch) {
  const float* ar[MR];
  const float* br[NR];
  // Rows past the matrix's end repeat its last row; their sums are not stored.
  for (int r = 0; r < MR; ++r) ar[r] = a + static_cast<std::ptrdiff_t>(r < mr ? r : mr - 1) * lda;
  for (int s = 0; s < NR; ++s) br[s] = b + static_cast<std::ptrdiff_t>(s < nr ? s : nr - 1) * ldb;
  V acc[MR][NR];
  for (int r = 0; r < MR; ++r)
    for (int s = 0; s < NR; ++s) acc[r][s] = V{};
  int p = 0;
  for (; p + W <= k; p += W) {
    V bv[NR];
    for (int s = 0; s < NR; ++s) __builtin_memcpy(&bv[s], br[s] + p, sizeof(V));
    if (prefetch != 0) {
      for (int s = 0; s < NR; ++s) __builtin_prefetch(br[s] + prefetch + p);
    }
    for (int r = 0; r < MR; ++r) {
      V av;
      __builtin_memcpy(&av, ar[r] + p, sizeof av);
      for (int s = 0; s < NR; ++s) acc[r][s] += av * bv[s];
    }
  }
  if constexpr (W == 16 && MR == 4 && NR == 4) {
    if (mr == MR && nr == NR && p == k) {
      store_sums_4x4(acc, alpha, c, ldc);
      return;
    }
  }
  for (int r = 0; r < mr; ++r) {
    for (int s = 0; s < nr; ++s) {
      float t = 0;
      for (int l = 0; l < W; ++l) t += acc[r][s][l];
      for (int q = p; q < k; ++q) t += ar[r][q] * br[s][q];
      c[static_cast<std::ptrdiff_t>(r) * ldc + s] = alpha * t;
    }
  }
}

// How many blocks of b ahead the prefetch reaches (bench/embedding: 2 is about 10% faster at 25
// tokens than none, 1 to 8 alike).
constexpr int kAhead = 2;

template <class V, int W, int MR, int NR>
__attribute__((always_inline)) inline void gemm_nt_rows(int m, int n, int k, float alpha, const float* a, int lda,
                                                        const float* b, int ldb, float* c, int ldc) {
  const int mc = std::max(MR, (65536 / std::max(k, 1)) / MR * MR);
  for (int i0 = 0; i0 < m; i0 += mc) {
    const int i1 = std::min(m, i0 + mc);
    for (int j = 0; j < n; j += NR) {
      const float* bj = b + static_cast<std::ptrdiff_t>(j) * ldb;
      const int nr = std::min(NR, n - j);
      // While the first rows of a meet these rows of b, the rows of b a few blocks on are
      // fetched into the cache: b streams from memory once, a stays in the cache.
      const std::ptrdiff_t ahead = j + (kAhead + 1) * NR <= n ? static_cast<std::ptrdiff_t>(kAhead) * NR * ldb : 0;
      int i = i0;
      for (; i + MR <= i1; i += MR) {
        gemm_nt_block<V, W, MR, NR>(k, alpha, a + static_cast<std::ptrdiff_t>(i) * lda, lda, MR, bj, ldb, nr,
                                    c + static_cast<std::ptrdiff_t>(i) * ldc + j, ldc, i == i0 ? ahead : 0);
      }
      // The last rows, fewer than MR, in a block of their height: no sums of repeated rows.
      const float* ai = a + static_cast<std::ptrdiff_t>(i) * lda;
      float* ci = c + static_cast<std::ptrdiff_t>(i) * ldc + j;
      static_assert(MR == 4);
      switch (i1 - i) {
        case 3: gemm_nt_block<V, W, 3, NR>(k, alpha, ai, lda, 3, bj, ldb, nr, ci, ldc, i == i0 ? ahead : 0); break;
        case 2: gemm_nt_block<V, W, 2, NR>(k, alpha, ai, lda, 2, bj, ldb, nr, ci, ldc, i == i0 ? ahead : 0); break;
        case 1: gemm_nt_block<V, W, 1, NR>(k, alpha, ai, lda, 1, bj, ldb, nr, ci, ldc, i == i0 ? ahead : 0); break;
        default: break;
      }
    }
  }
}

using GemmNt = void (*)(int, int, int, float, const float*, int, const float*, int, float*, int);

__attribute__((target("arch=x86-64-v4"))) void gemm_nt_v4(int m, int n, int k, float alpha, const float* a, int lda,
                                                          const float* b, int ldb, float* c, int ldc) {
  gemm_nt_rows<V16, 16, 4, 4>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

__attribute__((target("arch=x86-64-v3"))) void gemm_nt_v3(int m, int n, int k, float alpha, const float* a, int lda,
                                                          const float* b, int ldb, float* c, int ldc) {
  gemm_nt_rows<V8, 8, 4, 3>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

void gemm_nt_base(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                  int ldc) {
  gemm_nt_rows<V4, 4, 4, 3>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

GemmNt pick_gemm_nt() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq")) {
    return gemm_nt_v4;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return gemm_nt_v3;
  return gemm_nt_base;
}

}  // namespace

void gemm_nt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
  static const GemmNt chosen = pick_gemm_nt();
  chosen(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

VELMARIS_CLONES void gemm_nn(int m, int n, int k, const float* __restrict a, int lda, const float* __restrict b,
                             int ldb, float* __restrict c, int ldc) {
  for (int i = 0; i < m; ++i) {
    float* __restrict row = c + static_cast<std::ptrdiff_t>(i) * ldc;
    for (int j = 0; j < n; ++j) row[j] = 0;
    for (int p = 0; p < k; ++p) {
      const float s = a[static_cast<std::ptrdiff_t>(i) * lda + p];
      const float* __restrict brow = b + static_cast<std::ptrdiff_t>(p) * ldb;
      for (int j = 0; j < n; ++j) row[j] += s * brow[j];
    }
  }
}

}  // namespace embedding::detail
