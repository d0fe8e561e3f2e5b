#include "lib/embedding/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace embedding::detail {
namespace {

// The products against a sum in double, over shapes that leave every kind of remainder: rows of
// a short of a 4-row block, rows of b short of a block, k short of a vector, strides wider than
// the rows, and the model's own shapes.
TEST(Kernels, ProductsEqualASumInDoubleForEveryShape) {
  struct Shape {
    int m, n, k, pad;
  };
  const Shape shapes[] = {{1, 1, 1, 0},   {3, 5, 7, 0},    {4, 4, 16, 0},  {5, 9, 17, 3},  {25, 384, 384, 0},
                          {7, 13, 32, 5}, {2, 1536, 33, 1}, {33, 3, 100, 0}, {25, 25, 32, 352}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k << " pad " << s.pad);
    const int lda = s.k + s.pad, ldb = s.k + s.pad, ldc = s.n + s.pad;
    std::vector<float> a(static_cast<std::size_t>(s.m) * lda), b(static_cast<std::size_t>(s.n) * ldb);
    for (float& x : a) x = uniform(rng);
    for (float& x : b) x = uniform(rng);
    const float sentinel = 12345.0f;
    std::vector<float> c(static_cast<std::size_t>(s.m) * ldc, sentinel);
    gemm_nt(s.m, s.n, s.k, 0.5f, a.data(), lda, b.data(), ldb, c.data(), ldc);
    // b read as a [k x n] matrix (row p: b[p * n ...]) for gemm_nn, when it has that many values.
    std::vector<float> bn(static_cast<std::size_t>(s.k) * s.n);
    for (float& x : bn) x = uniform(rng);
    std::vector<float> cn(static_cast<std::size_t>(s.m) * ldc, sentinel);
    gemm_nn(s.m, s.n, s.k, a.data(), lda, bn.data(), s.n, cn.data(), ldc);
    for (int i = 0; i < s.m; ++i) {
      for (int j = 0; j < ldc; ++j) {
        const std::size_t at = static_cast<std::size_t>(i) * ldc + j;
        if (j >= s.n) {  // the padding is never written
          ASSERT_EQ(c[at], sentinel);
          ASSERT_EQ(cn[at], sentinel);
          continue;
        }
        double want = 0, want_nn = 0;
        for (int p = 0; p < s.k; ++p) {
          want += static_cast<double>(a[static_cast<std::size_t>(i) * lda + p]) * b[static_cast<std::size_t>(j) * ldb + p];
          want_nn += static_cast<double>(a[static_cast<std::size_t>(i) * lda + p]) * bn[static_cast<std::size_t>(p) * s.n + j];
        }
        ASSERT_NEAR(c[at], 0.5 * want, 1e-5 * (1 + s.k)) << "row " << i << ", column " << j;
        ASSERT_NEAR(cn[at], want_nn, 1e-5 * (1 + s.k)) << "row " << i << ", column " << j;
      }
    }
  }
}

}  // namespace
}  // namespace embedding::detail
