// The encoder's element-wise steps. Compiled apart from the rest (see CMakeLists.txt) so the
// compiler vectorizes them, with glibc's vector math for erf and exp, in one variant per
// instruction set (AVX-512, AVX2, baseline) picked at load time for the running CPU.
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
