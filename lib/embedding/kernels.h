// The encoder's element-wise steps and a short text's matrix products. Compiled apart from the
// rest (see CMakeLists.txt) so the compiler vectorizes them, with glibc's vector math for erf
// and exp, in one variant per instruction set (AVX-512, AVX2, baseline) picked at load time
// (gemm_nt: at its first call) for the running CPU.
#pragma once

#include <cstddef>

namespace embedding::detail {

/// x[i] = GELU(x[i]) = x * Phi(x), with erf (not the tanh approximation).
void gelu(float* x, std::size_t n);

/// Each of `rows` rows of `n` scores becomes its softmax.
void softmax_rows(float* x, std::size_t rows, std::size_t n);

/// x[i] += y[i].
void add(float* x, const float* y, std::size_t n);

/// Each row of x[rows x n] normalised to mean 0 and (biased) variance 1, then x * g + b.
void layer_norm(float* x, std::size_t rows, std::size_t n, const float* g, const float* b, float eps);

}  // namespace embedding::detail

namespace embedding::detail {

/// c[i * ldc + j] = alpha * sum_p a[i * lda + p] * b[j * ldb + p] for i < m, j < n: the product of
/// a [m x k] with the transpose of b [n x k], both read in place, row-major. The dot products go
/// in an order of their own (not OpenBLAS's); the results differ from a sequential sum by
/// rounding only.
void gemm_nt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c, int ldc);

/// c[i * ldc + j] = sum_p a[i * lda + p] * b[p * ldb + j] for i < m, j < n: a [m x k] times
/// b [k x n], row-major.
void gemm_nn(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);

}  // namespace embedding::detail
