// The encoder's arithmetic on matrices stored feature-major: a matrix of activations holds one
// row per feature and one column per token, so the weights, stored [out x in] row-major as
// PyTorch keeps them, are read in place as the left operand of every product and each weight
// is loaded once per block of tokens. Compiled apart from the rest (see CMakeLists.txt) so the
// compiler vectorizes it, in one variant per instruction set (AVX-512, AVX2, baseline);
// kernels() picks the best one the CPU runs. Long texts may also use the AMX products at the
// end, on weights split once into bfloat16 pairs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace embedding::detail {

/// What a product does with each of its sums s before storing it in c:
/// c = alpha * s + bias[row], plus the old value of c when `accumulate`, then GELU(c) (with
/// erf, not the tanh approximation) when `gelu`.
struct Epilogue {
  float alpha = 1.0f;
  const float* bias = nullptr;  // one value per row of c, or none
  bool accumulate = false;
  bool gelu = false;
};

struct Kernels {
  const char* name;  // "avx512", "avx2" or "baseline"
  /// Whether this CPU runs this variant.
  bool (*supported)();

  /// c[i * ldc + j] = epilogue(sum_p a[i * lda + p] * b[p * ldb + j]) for i < m, j < n, all
  /// row-major; the sums accumulate in float, in order of p. Each row of b is read in whole
  /// vectors, up to 15 floats past column n, which must be readable (their values do not
  /// matter); c is written at its m x n places only.
  void (*gemm)(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
               const Epilogue& epilogue);

  /// The epilogue's bias and GELU applied to c[m x n], the sums of a product made elsewhere
  /// (which applied alpha and accumulate itself).
  void (*finish)(int m, int n, float* c, int ldc, const Epilogue& epilogue);

  /// Each of the `cols` columns of x[rows x ld] normalised to mean 0 and (biased) variance 1,
  /// then x * g[row] + b[row].
  void (*layer_norm_cols)(float* x, int rows, int cols, int ld, const float* g, const float* b, float eps);

  /// Each of the `cols` columns of x[rows x ld] becomes its softmax.
  void (*softmax_cols)(float* x, int rows, int cols, int ld);
};

/// Every variant compiled in, the fastest first.
std::span<const Kernels> all_kernels();

/// The fastest variant this CPU runs, chosen at the first call.
const Kernels& kernels();

}  // namespace embedding::detail

namespace embedding::detail {

/// A matrix of weights [m x k] held as two bfloat16 matrices, hi (each weight rounded) and lo
/// (what hi misses, rounded): hi + lo is within 2^-17 of each weight, relative. Laid out in
/// the tiles of Intel's AMX: m a multiple of 32, k of 32.
struct SplitWeights {
  int m = 0, k = 0;
  std::vector<std::uint16_t> hi, lo;
};

/// Whether this CPU and the operating system run AMX with bfloat16 (the first call asks Linux
/// for the tile registers).
bool amx_available();

/// w[m x k] (row-major, lda) split; m % 32 == 0 and k % 32 == 0. Only when amx_available().
SplitWeights split_weights(const float* w, int m, int k, int lda);

/// As Kernels::gemm with a = the split weights: the products hi * hi + hi * lo + lo * hi of
/// the split a and the likewise split b, summed in float by AMX, so each sum is within about
/// 1e-5 of the float one, relative to the sum of its terms' magnitudes. Only when
/// amx_available().
void gemm_split(const SplitWeights& a, int n, const float* b, int ldb, float* c, int ldc, const Epilogue& epilogue);

}  // namespace embedding::detail
