#include "lib/embedding/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace embedding::detail {
namespace {

// Every variant this CPU runs, each tested on its own (kernels() uses only the fastest).
std::vector<const Kernels*> runnable() {
  std::vector<const Kernels*> out;
  for (const Kernels& k : all_kernels()) {
    if (k.supported()) out.push_back(&k);
  }
  return out;
}

TEST(Kernels, TheBaselineRunsEverywhereAndTheChosenVariantRunsHere) {
  ASSERT_FALSE(runnable().empty());
  EXPECT_STREQ(runnable().back()->name, "baseline");
  EXPECT_TRUE(kernels().supported());
  EXPECT_EQ(&kernels(), runnable().front()) << "the fastest variant this CPU runs";
}

std::vector<float> random_values(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = uniform(rng);
  return v;
}

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// The product against a sum in double, over shapes that leave every kind of remainder (rows of
// a short of a register block, columns short of a vector or of a block, k short of a prefetch
// step, strides wider than the rows, more columns than one chunk) and the model's own shapes,
// with each epilogue. Places of c outside m x n keep their value.
TEST(Kernels, ProductsEqualASumInDoubleForEveryShapeAndEpilogue) {
  struct Shape {
    int m, n, k, pad;
  };
  const Shape shapes[] = {{1, 1, 1, 0},    {3, 5, 7, 0},      {4, 4, 16, 0},    {13, 17, 33, 3},  {5, 9, 17, 3},
                          {12, 32, 384, 0}, {25, 33, 32, 7},  {32, 24, 24, 8},  {384, 24, 384, 0}, {7, 300, 40, 1},
                          {1536, 245, 384, 11}, {384, 245, 1536, 11}, {2, 513, 5, 0}};
  struct Case {
    const char* name;
    float alpha;
    bool bias, accumulate, gelu;
  };
  const Case cases[] = {{"plain", 1.0f, false, false, false},
                        {"scaled", 0.25f, false, false, false},
                        {"bias", 1.0f, true, false, false},
                        {"bias and accumulate", 1.0f, true, true, false},
                        {"bias and GELU", 1.0f, true, false, true}};
  std::mt19937 rng(7);
  for (const Kernels* kern : runnable()) {
    for (const Shape& s : shapes) {
      const int lda = s.k + s.pad, ldb = s.n + s.pad, ldc = s.n + s.pad;
      const std::vector<float> a = random_values(static_cast<std::size_t>(s.m) * lda, rng);
      // b read up to 15 floats past column n of its last row.
      const std::vector<float> b = random_values(static_cast<std::size_t>(s.k) * ldb + 16, rng);
      const std::vector<float> bias = random_values(static_cast<std::size_t>(s.m), rng);
      const std::vector<float> old = random_values(static_cast<std::size_t>(s.m) * ldc + 8, rng);
      std::vector<double> sums(static_cast<std::size_t>(s.m) * s.n);
      for (int i = 0; i < s.m; ++i) {
        for (int j = 0; j < s.n; ++j) {
          double sum = 0;
          for (int p = 0; p < s.k; ++p) {
            sum += static_cast<double>(a[static_cast<std::size_t>(i) * lda + p]) * b[static_cast<std::size_t>(p) * ldb + j];
          }
          sums[static_cast<std::size_t>(i) * s.n + j] = sum;
        }
      }
      for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << kern->name << ", " << s.m << " x " << s.n << " x " << s.k << " pad "
                                        << s.pad << ", " << t.name);
        std::vector<float> c = old;
        const Epilogue e{.alpha = t.alpha, .bias = t.bias ? bias.data() : nullptr, .accumulate = t.accumulate,
                         .gelu = t.gelu};
        kern->gemm(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, c.data(), ldc, e);
        for (std::size_t at = 0; at < c.size(); ++at) {
          const int i = static_cast<int>(at / ldc), j = static_cast<int>(at % ldc);
          if (i >= s.m || j >= s.n) {
            ASSERT_EQ(c[at], old[at]) << "row " << i << ", column " << j << " is not the product's";
            continue;
          }
          double want = t.alpha * sums[static_cast<std::size_t>(i) * s.n + j] + (t.bias ? bias[i] : 0.0);
          if (t.accumulate) want += old[at];
          if (t.gelu) want = gelu(want);
          ASSERT_NEAR(c[at], want, 1e-5 * (1 + s.k)) << "row " << i << ", column " << j;
        }
      }
    }
  }
}

// The AMX products of split weights against a sum in double: each within 1e-5 of the sum of
// its terms' magnitudes (float products reach about 1e-7), for the model's shapes, a column
// short of a tile, and each epilogue. Places of c outside m x n keep their value.
TEST(Kernels, SplitProductsEqualASumInDoubleToAboutSixteenBits) {
  if (!amx_available()) GTEST_SKIP() << "this CPU or kernel runs no AMX";
  struct Shape {
    int m, n, k;
  };
  const Shape shapes[] = {{32, 1, 32}, {32, 17, 64}, {384, 48, 384}, {1536, 245, 384}, {384, 245, 1536}, {64, 33, 96}};
  std::mt19937 rng(13);
  for (const Shape& s : shapes) {
    const int ld = s.n + 3;
    const std::vector<float> a = random_values(static_cast<std::size_t>(s.m) * s.k, rng);
    const std::vector<float> b = random_values(static_cast<std::size_t>(s.k) * ld + 16, rng);
    const std::vector<float> bias = random_values(static_cast<std::size_t>(s.m), rng);
    const std::vector<float> old = random_values(static_cast<std::size_t>(s.m) * ld, rng);
    const SplitWeights split = split_weights(a.data(), s.m, s.k, s.k);
    for (const bool gelu_too : {false, true}) {
      SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k << (gelu_too ? ", GELU" : ", accumulate"));
      std::vector<float> c = old;
      const Epilogue e{.alpha = 1.0f, .bias = bias.data(), .accumulate = !gelu_too, .gelu = gelu_too};
      gemm_split(split, s.n, b.data(), ld, c.data(), ld, e);
      for (int i = 0; i < s.m; ++i) {
        for (int j = 0; j < ld; ++j) {
          const std::size_t at = static_cast<std::size_t>(i) * ld + j;
          if (j >= s.n) {
            ASSERT_EQ(c[at], old[at]) << "row " << i << ", column " << j << " is not the product's";
            continue;
          }
          double sum = 0, size = 0;
          for (int p = 0; p < s.k; ++p) {
            const double term = static_cast<double>(a[static_cast<std::size_t>(i) * s.k + p]) * b[static_cast<std::size_t>(p) * ld + j];
            sum += term;
            size += std::fabs(term);
          }
          const double x = sum + bias[i] + (gelu_too ? 0.0 : old[at]);
          ASSERT_NEAR(c[at], gelu_too ? gelu(x) : x, 1e-5 * size + 1e-6) << "row " << i << ", column " << j;
        }
      }
    }
  }
}

// The element-wise steps on a few columns of a wider matrix, against the same in double:
// columns past `cols` keep their values.
TEST(Kernels, ColumnStepsEqualTheirDefinitionInDouble) {
  struct Shape {
    int rows, cols, ld;
  };
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 8}, {384, 24, 32}, {32, 245, 256}, {384, 130, 131}, {2, 70, 80}};
  std::mt19937 rng(11);
  for (const Kernels* kern : runnable()) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(testing::Message() << kern->name << ", " << s.rows << " x " << s.cols << " of " << s.ld);
      std::vector<float> x = random_values(static_cast<std::size_t>(s.rows) * s.ld, rng);
      for (float& v : x) v *= 8;  // scores and activations of a few units
      const std::vector<float> g = random_values(static_cast<std::size_t>(s.rows), rng);
      const std::vector<float> b = random_values(static_cast<std::size_t>(s.rows), rng);
      std::vector<float> norm = x, soft = x, fin = x;
      kern->layer_norm_cols(norm.data(), s.rows, s.cols, s.ld, g.data(), b.data(), 1e-12f);
      kern->softmax_cols(soft.data(), s.rows, s.cols, s.ld);
      kern->finish(s.rows, s.cols, fin.data(), s.ld, {.bias = b.data(), .gelu = true});
      for (int j = 0; j < s.ld; ++j) {
        double mean = 0, var = 0, top = -1e30, total = 0;
        for (int r = 0; r < s.rows; ++r) mean += x[static_cast<std::size_t>(r) * s.ld + j];
        mean /= s.rows;
        for (int r = 0; r < s.rows; ++r) {
          const double v = x[static_cast<std::size_t>(r) * s.ld + j];
          var += (v - mean) * (v - mean);
          top = std::max(top, v);
        }
        var /= s.rows;
        for (int r = 0; r < s.rows; ++r) total += std::exp(x[static_cast<std::size_t>(r) * s.ld + j] - top);
        for (int r = 0; r < s.rows; ++r) {
          const std::size_t at = static_cast<std::size_t>(r) * s.ld + j;
          if (j >= s.cols) {
            ASSERT_EQ(norm[at], x[at]);
            ASSERT_EQ(soft[at], x[at]);
            ASSERT_EQ(fin[at], x[at]);
            continue;
          }
          ASSERT_NEAR(norm[at], (x[at] - mean) / std::sqrt(var + 1e-12) * g[r] + b[r], 1e-5) << r << ", " << j;
          ASSERT_NEAR(soft[at], std::exp(x[at] - top) / total, 1e-6) << r << ", " << j;
          ASSERT_NEAR(fin[at], gelu(static_cast<double>(x[at]) + b[r]), 1e-5) << r << ", " << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace embedding::detail
