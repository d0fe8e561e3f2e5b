// The encoder's arithmetic on matrices stored feature-major: a matrix of activations holds one
// row per feature and one column per token, so the weights, stored [out x in] row-major as
// PyTorch keeps them, are read in place as the left operand of every product and each weight
// is loaded once per block of tokens. Compiled apart from the rest (see CMakeLists.txt) so the
// compiler vectorizes it, with glibc's vector math for erf and exp, in one variant per
// instruction set (AVX-512, AVX2, baseline); kernels() picks the best one the CPU runs.
#pragma once

#include <span>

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
