#include "lib/embedding/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

// The helpers on vector types below are always inlined into a function compiled for their
// instruction set, so the compiler's note that they would pass vectors in another way when
// called is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace embedding::detail {
namespace {

typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));

using Index = std::ptrdiff_t;

// The integer vector (or int) of T's lanes, and a conversion lane by lane (toward zero).
template <class T>
using IntOf = std::conditional_t<std::is_same_v<T, float>, int, decltype(T{} < T{})>;

template <class To, class From>
__attribute__((always_inline)) inline To convert(From x) {
  if constexpr (std::is_arithmetic_v<From>) {
    return static_cast<To>(x);
  } else {
    return __builtin_convertvector(x, To);
  }
}

// e^x for x <= 0 (softmax's scores less their largest), relative error about 1e-7: x = n ln 2
// + r with |r| <= ln 2 / 2, e^r by its Taylor polynomial to r^7, 2^n put into the exponent
// bits. On a float (in loops the compiler vectorizes) or on a vector. Faster than glibc's
// vector expf and erff here (softmax of 245 x 245 scores 39 -> 34 us, GELU of 1536 x 245
// values 0.46 -> 0.32 ms).
template <class T>
__attribute__((always_inline)) inline T exp_nonpositive(T x) {
  using I = IntOf<T>;
  x = x < -87.0f ? T{} - 87.0f : x;
  const I n = convert<I>(x * 1.44269504088896341f - 0.5f);  // rounds, since the product is <= 0
  const T r = x - convert<T>(n) * 0.693147180559945309f;
  T p = T{} + 1.0f / 5040;
  p = p * r + 1.0f / 720;
  p = p * r + 1.0f / 120;
  p = p * r + 1.0f / 24;
  p = p * r + 1.0f / 6;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const I bits = (n + 127) << 23;
  T scale;
  __builtin_memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// GELU(x) = x * Phi(x) = x / 2 * (1 + erf(x / sqrt 2)), erf as Abramowitz and Stegun's 7.1.26
// (absolute error at most 1.5e-7): erf(z) = 1 - t (a1 + t (a2 + ... a5)) e^(-z^2), t = 1 / (1 + p z),
// for z >= 0, odd.
template <class T>
__attribute__((always_inline)) inline T gelu_of(T x) {
  const T z = (x < 0.0f ? -x : x) * 0.70710678118654752f;
  const T t = 1.0f / (1.0f + 0.3275911f * z);
  T q = T{} + 1.061405429f;
  q = q * t - 1.453152027f;
  q = q * t + 1.421413741f;
  q = q * t - 0.284496736f;
  q = q * t + 0.254829592f;
  const T erf_z = 1.0f - q * t * exp_nonpositive(-z * z);
  return 0.5f * x * (1.0f + (x < 0.0f ? -erf_z : erf_z));
}

// The epilogue of `have` (1 to W) sums of one row of c and their store: a whole vector in one
// load and store, the last columns' part lane by lane.
template <class V, int W>
__attribute__((always_inline)) inline void store_sums(V sums, float bias, float* c, int have, const Epilogue& e) {
  V out = sums * e.alpha + bias;
  const auto bytes = have == W ? sizeof(V) : static_cast<std::size_t>(have) * sizeof(float);
  if (e.accumulate) {
    V old{};
    if (have == W) {
      __builtin_memcpy(&old, c, sizeof(V));
    } else {
      __builtin_memcpy(&old, c, bytes);
    }
    out += old;
  }
  if (e.gelu) out = gelu_of(out);
  if (have == W) {
    __builtin_memcpy(c, &out, sizeof(V));
  } else {
    __builtin_memcpy(c, &out, bytes);
  }
}

// The product's register block: MR rows of a, each value broadcast, times NV vectors of W
// columns of b, in MR * NV vector sums. a's rows (the weights) stream from memory once per
// block of columns, b's rows (the activations) stay in the cache.
//
// How far ahead in each row of a the block fetches (floats): the weights are read once per
// call and come from L3 or memory; a few cache lines ahead keeps the stream ahead of the sums.
constexpr int kAhead = 64;

template <class V, int W, int MR, int NV>
__attribute__((always_inline)) inline void block(int k, const float* a, int lda, const float* b, int ldb, float* c,
                                                 int ldc, int cols, const Epilogue& e, bool next_panel) {
  V acc[MR][NV];
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) acc[r][v] = V{};
  const float* ar[MR];
  for (int r = 0; r < MR; ++r) ar[r] = a + static_cast<Index>(r) * lda;
  const auto step = [&](int p) __attribute__((always_inline)) {
    V bv[NV];
    const float* bp = b + static_cast<Index>(p) * ldb;
    for (int v = 0; v < NV; ++v) __builtin_memcpy(&bv[v], bp + v * W, sizeof(V));
    for (int r = 0; r < MR; ++r) {
      const V av = V{} + ar[r][p];
      for (int v = 0; v < NV; ++v) acc[r][v] += av * bv[v];
    }
  };
  int p = 0;
  for (; p + 16 <= k; p += 16) {
    for (int r = 0; r < MR; ++r) __builtin_prefetch(ar[r] + p + kAhead);
    if (next_panel) {
      for (int r = 0; r < MR; ++r) __builtin_prefetch(ar[r] + static_cast<Index>(MR) * lda + p, 0, 2);
    }
#pragma GCC unroll 4
    for (int q = p; q < p + 16; ++q) step(q);
  }
  for (; p < k; ++p) step(p);

  for (int r = 0; r < MR; ++r) {
    float* cr = c + static_cast<Index>(r) * ldc;
    const float bias = e.bias != nullptr ? e.bias[r] : 0.0f;
    for (int v = 0; v < NV; ++v) store_sums<V, W>(acc[r][v], bias, cr + v * W, std::min(W, cols - v * W), e);
  }
}

// MR rows of c, columns [j0, j1): blocks of NV vectors, then one block of as many vectors as
// the rest needs. The first block also fetches the next panel's rows of a into the L2 cache,
// a panel's time ahead of their use: that hides the latency of weights that come from memory.
template <class V, int W, int MR, int NV>
__attribute__((always_inline)) inline void panel(int j0, int j1, int k, const float* a, int lda, const float* b,
                                                 int ldb, float* c, int ldc, const Epilogue& e, bool first = true) {
  int j = j0;
  for (; j + (NV - 1) * W < j1; j += NV * W) {
    block<V, W, MR, NV>(k, a, lda, b + j, ldb, c + j, ldc, j1 - j, e, j == j0 && first);
  }
  if constexpr (NV > 1) {
    if (j < j1) panel<V, W, MR, NV - 1>(j, j1, k, a, lda, b, ldb, c, ldc, e, j == j0 && first);
  }
}

// The panel of `rows` rows (1 to MR), each height its own instance, so no sum is computed twice.
template <class V, int W, int MR, int NV>
__attribute__((always_inline)) inline void panel_of(int rows, int j0, int j1, int k, const float* a, int lda,
                                                    const float* b, int ldb, float* c, int ldc, const Epilogue& e) {
  if constexpr (MR > 1) {
    if (rows < MR) return panel_of<V, W, MR - 1, NV>(rows, j0, j1, k, a, lda, b, ldb, c, ldc, e);
  }
  panel<V, W, MR, NV>(j0, j1, k, a, lda, b, ldb, c, ldc, e);
}

__attribute__((always_inline)) inline void gelu_row(float* __restrict x, int n) {
  for (int i = 0; i < n; ++i) x[i] = gelu_of(x[i]);
}

// Columns in chunks of kChunk, and the sums over p in steps of kDepth: a chunk of b's rows
// (kDepth x kChunk) stays in the L2 cache while every panel of a passes over it, and a panel's
// part of a (MR x kDepth) in the L1 cache while it meets each block of the chunk's columns.
// With a single block of columns a is read once whatever the order, and the sums are not split.
constexpr int kChunk = 256;
constexpr int kDepth = 384;

template <class V, int W, int MR, int NV>
__attribute__((always_inline)) inline void gemm_t(int m, int n, int k, const float* a, int lda, const float* b,
                                                  int ldb, float* c, int ldc, const Epilogue& e) {
  const int depth = n <= NV * W ? k : kDepth;
  for (int j0 = 0; j0 < n; j0 += kChunk) {
    const int j1 = std::min(n, j0 + kChunk);
    for (int p0 = 0; p0 < k; p0 += depth) {
      const int kd = std::min(depth, k - p0);
      // The first step's sums meet the epilogue's bias and old c, the later ones add to them.
      Epilogue step = e;
      if (p0 > 0) step.bias = nullptr, step.accumulate = true;
      step.gelu = e.gelu && p0 + kd == k;
      for (int i = 0; i < m; i += MR) {
        Epilogue here = step;
        if (here.bias != nullptr) here.bias += i;
        panel_of<V, W, MR, NV>(std::min(MR, m - i), j0, j1, kd, a + static_cast<Index>(i) * lda + p0, lda,
                               b + static_cast<Index>(p0) * ldb, ldb, c + static_cast<Index>(i) * ldc, ldc, here);
      }
    }
  }
}


__attribute__((always_inline)) inline void finish_t(int m, int n, float* __restrict c, int ldc, const Epilogue& e) {
  for (int i = 0; i < m; ++i) {
    float* __restrict row = c + static_cast<Index>(i) * ldc;
    if (e.bias != nullptr) {
      const float bias = e.bias[i];
      for (int j = 0; j < n; ++j) row[j] += bias;
    }
    if (e.gelu) gelu_row(row, n);
  }
}

// Columns in chunks of this many for the element-wise steps (their sums sit in arrays).
constexpr int kCols = 64;

__attribute__((always_inline)) inline void layer_norm_cols_t(float* __restrict x, int rows, int cols, int ld,
                                                             const float* __restrict g, const float* __restrict b,
                                                             float eps) {
  for (int j0 = 0; j0 < cols; j0 += kCols) {
    const int nc = std::min(kCols, cols - j0);
    double sum[kCols] = {}, sq[kCols] = {};
    for (int r = 0; r < rows; ++r) {
      const float* __restrict row = x + static_cast<Index>(r) * ld + j0;
      for (int t = 0; t < nc; ++t) sum[t] += row[t];
    }
    double mean[kCols];
    for (int t = 0; t < nc; ++t) mean[t] = sum[t] / rows;
    for (int r = 0; r < rows; ++r) {
      const float* __restrict row = x + static_cast<Index>(r) * ld + j0;
      for (int t = 0; t < nc; ++t) sq[t] += (row[t] - mean[t]) * (row[t] - mean[t]);
    }
    float m[kCols], inv[kCols];
    for (int t = 0; t < nc; ++t) {
      m[t] = static_cast<float>(mean[t]);
      inv[t] = static_cast<float>(1.0 / std::sqrt(sq[t] / rows + static_cast<double>(eps)));
    }
    for (int r = 0; r < rows; ++r) {
      float* __restrict row = x + static_cast<Index>(r) * ld + j0;
      const float gr = g[r], br = b[r];
      for (int t = 0; t < nc; ++t) row[t] = (row[t] - m[t]) * inv[t] * gr + br;
    }
  }
}

__attribute__((always_inline)) inline void softmax_cols_t(float* __restrict x, int rows, int cols, int ld) {
  for (int j0 = 0; j0 < cols; j0 += kCols) {
    const int nc = std::min(kCols, cols - j0);
    float top[kCols], sum[kCols] = {};
    for (int t = 0; t < nc; ++t) top[t] = x[j0 + t];
    for (int r = 1; r < rows; ++r) {
      const float* __restrict row = x + static_cast<Index>(r) * ld + j0;
      for (int t = 0; t < nc; ++t) top[t] = row[t] > top[t] ? row[t] : top[t];
    }
    for (int r = 0; r < rows; ++r) {
      float* __restrict row = x + static_cast<Index>(r) * ld + j0;
      for (int t = 0; t < nc; ++t) {
        row[t] = exp_nonpositive(row[t] - top[t]);
        sum[t] += row[t];
      }
    }
    for (int t = 0; t < nc; ++t) sum[t] = 1.0f / sum[t];
    for (int r = 0; r < rows; ++r) {
      float* __restrict row = x + static_cast<Index>(r) * ld + j0;
      for (int t = 0; t < nc; ++t) row[t] *= sum[t];
    }
  }
}

// One variant: the same code compiled for one instruction set, with the register block that
// fits its registers (32 vectors with AVX-512, 16 otherwise).
#define VELMARIS_VARIANT(tag, target, V, W, MR, NV)                                                                 \
  target void gemm_##tag(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, \
                         const Epilogue& e) {                                                                      \
    gemm_t<V, W, MR, NV>(m, n, k, a, lda, b, ldb, c, ldc, e);                                                      \
  }                                                                                                                \
  target void finish_##tag(int m, int n, float* c, int ldc, const Epilogue& e) { finish_t(m, n, c, ldc, e); }      \
  target void layer_norm_cols_##tag(float* x, int rows, int cols, int ld, const float* g, const float* b,          \
                                    float eps) {                                                                   \
    layer_norm_cols_t(x, rows, cols, ld, g, b, eps);                                                               \
  }                                                                                                                \
  target void softmax_cols_##tag(float* x, int rows, int cols, int ld) { softmax_cols_t(x, rows, cols, ld); }

VELMARIS_VARIANT(avx512, __attribute__((target("arch=x86-64-v4,avx512f,avx512bw,avx512dq,avx512vl,fma"))), V16, 16, 6, 4)
VELMARIS_VARIANT(avx2, __attribute__((target("arch=x86-64-v3,avx2,fma"))), V8, 8, 6, 2)
VELMARIS_VARIANT(baseline, , V4, 4, 6, 2)
#undef VELMARIS_VARIANT

bool runs_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
}

bool runs_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}

bool runs_baseline() { return true; }

const Kernels kAll[] = {
    {"avx512", runs_avx512, gemm_avx512, finish_avx512, layer_norm_cols_avx512, softmax_cols_avx512},
    {"avx2", runs_avx2, gemm_avx2, finish_avx2, layer_norm_cols_avx2, softmax_cols_avx2},
    {"baseline", runs_baseline, gemm_baseline, finish_baseline, layer_norm_cols_baseline, softmax_cols_baseline},
};

}  // namespace

std::span<const Kernels> all_kernels() { return kAll; }

const Kernels& kernels() {
  static const Kernels& chosen = *std::find_if(std::begin(kAll), std::end(kAll), [](const Kernels& k) { return k.supported(); });
  return chosen;
}

}  // namespace embedding::detail

// The AMX products. A tile holds 16 rows of 64 bytes; TDPBF16PS adds to a tile of 16 x 16
// floats the product of a 16 x 32 tile of bfloat16 (row-major) and a 32 x 16 one stored in
// pairs of rows (row q holds, for each column, the values of rows 2q and 2q + 1). A float x is
// taken as hi + lo, two bfloat16: three products (hi hi, hi lo, lo hi) give about 16 bits of
// each factor, the fourth (lo lo) would add less than 2^-16 of the product.
namespace embedding::detail {
namespace {

#define VELMARIS_AMX __attribute__((target("arch=x86-64-v4,avx512f,avx512bw,avx512dq,avx512vl,amx-tile,amx-bf16")))

typedef unsigned U16 __attribute__((vector_size(64)));
typedef unsigned short H32 __attribute__((vector_size(64)));

// The bfloat16 nearest each float (ties to even), in the upper half of its 32-bit lane.
VELMARIS_AMX __attribute__((always_inline)) inline U16 round_bf16(U16 bits) {
  return (bits + 0x7fffu + ((bits >> 16) & 1u)) & 0xffff0000u;
}

template <class To, class From>
VELMARIS_AMX __attribute__((always_inline)) inline To bit_cast(From x) {
  static_assert(sizeof(To) == sizeof(From));
  To out;
  __builtin_memcpy(&out, &x, sizeof out);
  return out;
}

struct TileConfig {
  std::uint8_t palette = 1, start_row = 0, reserved[14] = {};
  std::uint16_t bytes_per_row[16] = {};
  std::uint8_t rows[16] = {};
};

constexpr std::size_t kTile = 512;  // bfloat16 values in a tile

}  // namespace

bool amx_available() {
  static const bool available = [] {
    if (!runs_avx512()) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((edx & (1u << 22)) == 0 || (edx & (1u << 24)) == 0) return false;  // AMX-BF16, AMX-TILE
    // ARCH_REQ_XCOMP_PERM for XFEATURE_XTILEDATA: Linux hands out the tile registers on request.
    return syscall(SYS_arch_prctl, 0x1023, 18) == 0;
  }();
  return available;
}

namespace {

// The upper halves of two vectors' 32-bit lanes, in order: 32 bfloat16.
VELMARIS_AMX __attribute__((always_inline)) inline H32 upper_halves(U16 x, U16 y) {
  return __builtin_shufflevector(bit_cast<H32>(x), bit_cast<H32>(y), 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27,
                                 29, 31, 33, 35, 37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 57, 59, 61, 63);
}

// The epilogue of one row of a tile of sums (16 floats), `have` of them stored.
__attribute__((always_inline)) inline void store_tile_row(const float* sums, float bias, float* c, int have,
                                                          const Epilogue& e) {
  V16 v;
  __builtin_memcpy(&v, sums, sizeof v);
  store_sums<V16, 16>(v, bias, c, have, e);
}

}  // namespace

VELMARIS_AMX SplitWeights split_weights(const float* w, int m, int k, int lda) {
  SplitWeights s{m, k, std::vector<std::uint16_t>(static_cast<std::size_t>(m) * k),
                 std::vector<std::uint16_t>(static_cast<std::size_t>(m) * k)};
  const int chunks = k / 32;
  for (int i = 0; i < m; ++i) {
    for (int kc = 0; kc < chunks; ++kc) {
      V16 x0, x1;
      __builtin_memcpy(&x0, w + static_cast<Index>(i) * lda + kc * 32, sizeof x0);
      __builtin_memcpy(&x1, w + static_cast<Index>(i) * lda + kc * 32 + 16, sizeof x1);
      const U16 h0 = round_bf16(bit_cast<U16>(x0)), h1 = round_bf16(bit_cast<U16>(x1));
      const U16 l0 = round_bf16(bit_cast<U16>(x0 - bit_cast<V16>(h0)));
      const U16 l1 = round_bf16(bit_cast<U16>(x1 - bit_cast<V16>(h1)));
      const H32 hi = upper_halves(h0, h1), lo = upper_halves(l0, l1);
      // Tile (row block, chunk of k), its row i % 16.
      const std::size_t at = (static_cast<std::size_t>(i / 16) * chunks + kc) * kTile + (i % 16) * 32;
      __builtin_memcpy(s.hi.data() + at, &hi, sizeof hi);
      __builtin_memcpy(s.lo.data() + at, &lo, sizeof lo);
    }
  }
  return s;
}

VELMARIS_AMX void gemm_split(const SplitWeights& a, int n, const float* b, int ldb, float* c, int ldc,
                             const Epilogue& e) {
  const int chunks = a.k / 32, tiles = (n + 15) / 16;
  // b split and stored in pairs of rows, tile (chunk, column tile) after tile.
  thread_local std::vector<std::uint16_t> bhi, blo;
  const std::size_t size = static_cast<std::size_t>(chunks) * tiles * kTile;
  if (bhi.size() < size) bhi.resize(size), blo.resize(size);
  for (int kc = 0; kc < chunks; ++kc) {
    for (int q = 0; q < 16; ++q) {
      const float* r0 = b + static_cast<Index>(kc * 32 + 2 * q) * ldb;
      const float* r1 = r0 + ldb;
      for (int t = 0; t < tiles; ++t) {
        V16 x0, x1;
        __builtin_memcpy(&x0, r0 + t * 16, sizeof x0);
        __builtin_memcpy(&x1, r1 + t * 16, sizeof x1);
        const U16 h0 = round_bf16(bit_cast<U16>(x0)), h1 = round_bf16(bit_cast<U16>(x1));
        const U16 l0 = round_bf16(bit_cast<U16>(x0 - bit_cast<V16>(h0)));
        const U16 l1 = round_bf16(bit_cast<U16>(x1 - bit_cast<V16>(h1)));
        const U16 hi = (h0 >> 16) | h1, lo = (l0 >> 16) | l1;
        const std::size_t at = (static_cast<std::size_t>(kc) * tiles + t) * kTile + q * 32;
        __builtin_memcpy(bhi.data() + at, &hi, sizeof hi);
        __builtin_memcpy(blo.data() + at, &lo, sizeof lo);
      }
    }
  }
  TileConfig config;
  for (int t = 0; t < 8; ++t) config.rows[t] = 16, config.bytes_per_row[t] = 64;
  _tile_loadconfig(&config);
  alignas(64) float sums[2][16][16];
  for (int rb = 0; rb < a.m / 16; rb += 2) {
    const std::uint16_t* a0h = a.hi.data() + static_cast<std::size_t>(rb) * chunks * kTile;
    const std::uint16_t* a0l = a.lo.data() + static_cast<std::size_t>(rb) * chunks * kTile;
    const std::uint16_t* a1h = a0h + static_cast<std::size_t>(chunks) * kTile;
    const std::uint16_t* a1l = a0l + static_cast<std::size_t>(chunks) * kTile;
    for (int t = 0; t < tiles; ++t) {
      _tile_zero(0);
      _tile_zero(1);
      for (int kc = 0; kc < chunks; ++kc) {
        const std::size_t at = static_cast<std::size_t>(kc) * kTile, bt = (static_cast<std::size_t>(kc) * tiles + t) * kTile;
        _tile_loadd(2, a0h + at, 64);
        _tile_loadd(3, a0l + at, 64);
        _tile_loadd(4, a1h + at, 64);
        _tile_loadd(5, a1l + at, 64);
        _tile_loadd(6, bhi.data() + bt, 64);
        _tile_loadd(7, blo.data() + bt, 64);
        _tile_dpbf16ps(0, 2, 6);
        _tile_dpbf16ps(0, 2, 7);
        _tile_dpbf16ps(0, 3, 6);
        _tile_dpbf16ps(1, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(1, 5, 6);
      }
      _tile_stored(0, sums[0], 64);
      _tile_stored(1, sums[1], 64);
      const int have = std::min(16, n - t * 16);
      for (int h = 0; h < 2; ++h) {
        for (int r = 0; r < 16; ++r) {
          const int row = (rb + h) * 16 + r;
          store_tile_row(sums[h][r], e.bias != nullptr ? e.bias[row] : 0.0f, c + static_cast<Index>(row) * ldc + t * 16,
                         have, e);
        }
      }
    }
  }
  _tile_release();
}

}  // namespace embedding::detail
