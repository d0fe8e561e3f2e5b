#include "lib/embedding/model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/embedding/kernels.h"
#include "lib/embedding/safetensors.h"
#include "lib/embedding/wordpiece.h"

namespace embedding {
namespace {

namespace fs = std::filesystem;

// OpenBLAS, opened at run time and only for a long text: a prompt's products run on the
// small-matrix kernels of kernels.cc, so a process that embeds only short texts never loads it.
enum { kRowMajor = 101, kNoTrans = 111 };
using Sgemm = void (*)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a,
                       int lda, const float* b, int ldb, float beta, float* c, int ldc);
using SetThreads = void (*)(int);

struct Blas {
  Sgemm sgemm = nullptr;
  std::string error;
};

const Blas& blas() {
  static const Blas b = [] {
    Blas out;
    // One thread: a text's matrices are small, worker threads cost more than they save, and the
    // caller may run several embeddings in parallel itself. OpenBLAS starts its (then idle)
    // pool while it loads; the environment is not changed to prevent that, since a setenv in a
    // library races any getenv on another thread, and the pool's start costs about 0.3 ms.
    void* lib = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      out.error = std::string("OpenBLAS cannot be loaded: ") + dlerror();
      return out;
    }
    out.sgemm = reinterpret_cast<Sgemm>(dlsym(lib, "cblas_sgemm"));
    if (out.sgemm == nullptr) out.error = "OpenBLAS has no cblas_sgemm";
    if (auto set = reinterpret_cast<SetThreads>(dlsym(lib, "openblas_set_num_threads"))) set(1);
    return out;
  }();
  return b;
}

// Files read whole are small; a larger one is not this model's.
constexpr std::uintmax_t kMaxTextFile = 16u << 20;

Result<std::string> read_text(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / name;
  std::error_code ec;
  if (!fs::exists(path, ec)) return Error{ErrorKind::missing, std::string(name) + ": missing in " + dir.string()};
  const auto size = fs::file_size(path, ec);
  if (ec) return Error{ErrorKind::io, std::string(name) + ": " + ec.message()};
  if (size > kMaxTextFile) return Error{ErrorKind::mismatch, std::string(name) + ": " + std::to_string(size) + " bytes is too large"};
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    return Error{ErrorKind::io, std::string(name) + ": cannot be read"};
  }
  return text;
}

struct Layer {
  const float *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b, *ln1_g, *ln1_b;
  const float *i_w, *i_b, *out_w, *out_b, *ln2_g, *ln2_b;
};

struct Weights {
  const float *word, *position, *token_type, *ln_g, *ln_b;
  std::vector<Layer> layers;
};

// Binds every tensor the encoder reads, checking name, dtype, shape and alignment.
Result<Weights> bind(const SafeTensors& st, const ModelConfig& c) {
  std::string problem;
  auto get = [&](const std::string& name, std::initializer_list<std::int64_t> shape) -> const float* {
    if (!problem.empty()) return nullptr;
    const auto it = st.tensors().find(name);
    if (it == st.tensors().end()) {
      problem = "model.safetensors: the tensor '" + name + "' is missing";
      return nullptr;
    }
    const TensorInfo& t = it->second;
    if (t.dtype != DType::f32) {
      problem = "model.safetensors: the tensor '" + name + "' is " + t.dtype_name + ", not F32";
      return nullptr;
    }
    if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end())) {
      std::string want, have;
      for (auto d : shape) want += (want.empty() ? "" : ", ") + std::to_string(d);
      for (auto d : t.shape) have += (have.empty() ? "" : ", ") + std::to_string(d);
      problem = "model.safetensors: the tensor '" + name + "' has shape [" + have + "], not [" + want + "]";
      return nullptr;
    }
    if (reinterpret_cast<std::uintptr_t>(t.data.data()) % alignof(float) != 0) {
      problem = "model.safetensors: the tensor '" + name + "' is not aligned for use in place";
      return nullptr;
    }
    return reinterpret_cast<const float*>(t.data.data());
  };
  const std::int64_t h = c.hidden_size, in = c.intermediate_size;
  Weights w{};
  w.word = get("embeddings.word_embeddings.weight", {c.vocab_size, h});
  w.position = get("embeddings.position_embeddings.weight", {c.max_positions, h});
  w.token_type = get("embeddings.token_type_embeddings.weight", {c.type_vocab_size, h});
  w.ln_g = get("embeddings.LayerNorm.weight", {h});
  w.ln_b = get("embeddings.LayerNorm.bias", {h});
  for (std::int64_t i = 0; i < c.layers && problem.empty(); ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    Layer l{};
    l.q_w = get(p + "attention.self.query.weight", {h, h});
    l.q_b = get(p + "attention.self.query.bias", {h});
    l.k_w = get(p + "attention.self.key.weight", {h, h});
    l.k_b = get(p + "attention.self.key.bias", {h});
    l.v_w = get(p + "attention.self.value.weight", {h, h});
    l.v_b = get(p + "attention.self.value.bias", {h});
    l.o_w = get(p + "attention.output.dense.weight", {h, h});
    l.o_b = get(p + "attention.output.dense.bias", {h});
    l.ln1_g = get(p + "attention.output.LayerNorm.weight", {h});
    l.ln1_b = get(p + "attention.output.LayerNorm.bias", {h});
    l.i_w = get(p + "intermediate.dense.weight", {in, h});
    l.i_b = get(p + "intermediate.dense.bias", {in});
    l.out_w = get(p + "output.dense.weight", {h, in});
    l.out_b = get(p + "output.dense.bias", {h});
    l.ln2_g = get(p + "output.LayerNorm.weight", {h});
    l.ln2_b = get(p + "output.LayerNorm.bias", {h});
    w.layers.push_back(l);
  }
  if (!problem.empty()) return Error{ErrorKind::mismatch, problem};
  return w;
}

struct Checked {
  ModelConfig config;
  std::string vocabulary;
  SafeTensors tensors;
  Weights weights;
};

Result<Checked> check_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error{ErrorKind::missing, "the model folder " + dir.string() + " is not there"};
  auto config_text = read_text(dir, kConfigFile.name);
  if (!config_text.ok()) return config_text.error();
  auto config = parse_config(config_text.value());
  if (!config.ok()) return config.error();
  auto vocabulary = read_text(dir, kVocabularyFile.name);
  if (!vocabulary.ok()) return vocabulary.error();
  const auto lines = std::count(vocabulary->begin(), vocabulary->end(), '\n') +
                     (!vocabulary->empty() && vocabulary->back() != '\n' ? 1 : 0);
  if (lines != config->vocab_size) {
    return Error{ErrorKind::mismatch, "vocab.txt: " + std::to_string(lines) + " tokens, config.json says " +
                                          std::to_string(config->vocab_size)};
  }
  auto tensors = SafeTensors::open(dir / kWeightsFile.name);
  if (!tensors.ok()) {
    Error e = tensors.error();
    if (e.kind == ErrorKind::missing) e.message = "model.safetensors: missing in " + dir.string();
    return e;
  }
  auto weights = bind(tensors.value(), config.value());
  if (!weights.ok()) return weights.error();
  return Checked{config.value(), std::move(vocabulary).value(), std::move(tensors).value(),
                 std::move(weights).value()};
}

// Advice to the kernel on the mapped weights, which the encoder reads in two ways: the other
// tensors of the embeddings and every layer's whole on every call (read ahead, so a first call
// after the file left the page cache waits for a few streams of reads, not a fault per page),
// and of the word embeddings only the rows of the text's tokens (no read-ahead around each
// row). Tensors the encoder never reads (the pooler's) get no advice. Advice only: a failure
// changes nothing but speed.
void advise(const SafeTensors& st) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto range = [page](const std::byte* from, const std::byte* to, int advice) {
    if (from == to) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(from) / page * page;
    madvise(reinterpret_cast<void*>(begin), reinterpret_cast<std::uintptr_t>(to) - begin, advice);
  };
  std::vector<std::span<const std::byte>> read;
  for (const auto& [name, t] : st.tensors()) {
    if (name == "embeddings.word_embeddings.weight") {
      range(t.data.data(), t.data.data() + t.data.size(), MADV_RANDOM);
    } else if ((name.starts_with("embeddings.") || name.starts_with("encoder.")) && !t.data.empty()) {
      read.push_back(t.data);
    }
  }
  std::sort(read.begin(), read.end(), [](const auto& x, const auto& y) { return x.data() < y.data(); });
  // Tensors that follow each other in the file go in one piece of advice.
  for (std::size_t i = 0; i < read.size();) {
    const std::byte* from = read[i].data();
    const std::byte* to = from + read[i].size();
    for (++i; i < read.size() && read[i].data() <= to + page; ++i) to = std::max(to, read[i].data() + read[i].size());
    range(from, to, MADV_WILLNEED);
  }
}

}  // namespace

Status check_model(const fs::path& dir) {
  auto checked = check_files(dir);
  if (!checked.ok()) return checked.error();
  return {};
}

namespace {

// A layer's dense weights split for AMX (kernels.h).
struct SplitLayer {
  detail::SplitWeights q, k, v, o, i, out;
};

}  // namespace

struct Model::Impl {
  ModelConfig config;
  SafeTensors tensors;  // owns the mapping the weights point into
  Weights weights;
  WordPieceTokenizer tokenizer;
  // The weights split for AMX, made at the second long call (see embed_batch).
  mutable std::atomic<int> long_calls;
  mutable std::once_flag split_once;
  mutable std::vector<SplitLayer> split;
  mutable std::atomic<bool> split_ready;
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Result<Model> Model::load(const fs::path& dir) {
  auto checked = check_files(dir);
  if (!checked.ok()) return checked.error();
  auto tokenizer = WordPieceTokenizer::from_vocabulary(checked->vocabulary);
  if (!tokenizer.ok()) return tokenizer.error();
  advise(checked->tensors);
  auto impl = std::unique_ptr<Impl>(new Impl{checked->config, std::move(checked->tensors),
                                             std::move(checked->weights), std::move(tokenizer).value(), {}, {}, {}, {}});
  return Model(std::move(impl));
}

std::size_t Model::dimension() const { return static_cast<std::size_t>(impl_->config.hidden_size); }
const ModelConfig& Model::config() const { return impl_->config; }

std::vector<std::int32_t> Model::token_ids(std::string_view text) const {
  return impl_->tokenizer.encode(text, std::min<std::size_t>(kMaxTokens, static_cast<std::size_t>(impl_->config.max_positions)));
}

namespace {

// From this many rows (the tokens of all texts of a call) on, a call is long: its products run
// on AMX with the weights split into two bfloat16 matrices (kernels.h; about 2x faster than the
// float products here from 64 tokens on) when the CPU has AMX and the model has made a long
// call before, else on OpenBLAS. The split takes tens of milliseconds and as much memory again
// as the weights, which a process embedding one text (the hook) would not win back. Once the
// split is made, every call uses it, short ones too (about 1.5x faster than the float products
// at 25 tokens).
constexpr int kLongFrom = 48;

// Whether the dense layers' shapes fit AMX's tiles (all-MiniLM-L6-v2's do).
bool splittable(const ModelConfig& c) { return c.hidden_size % 32 == 0 && c.intermediate_size % 32 == 0; }

std::vector<SplitLayer> split_layers(const Weights& w, const ModelConfig& c) {
  const int h = static_cast<int>(c.hidden_size), in = static_cast<int>(c.intermediate_size);
  std::vector<SplitLayer> out;
  for (const Layer& l : w.layers) {
    out.push_back({detail::split_weights(l.q_w, h, h, h), detail::split_weights(l.k_w, h, h, h),
                   detail::split_weights(l.v_w, h, h, h), detail::split_weights(l.o_w, h, h, h),
                   detail::split_weights(l.i_w, in, h, h), detail::split_weights(l.out_w, h, in, in)});
  }
  return out;
}

// Floats past the last row of a matrix that a product may read (and ignore): rows are read
// in whole vectors of up to 16 floats.
constexpr std::size_t kSlack = 16;

int round_up(int n, int to) { return (n + to - 1) / to * to; }

// A call's matrices live in one block of floats. Up to this many (one 256-token text's, about
// 4 MB) the block is kept per thread for the next call, so a caller that embeds again does not
// allocate and fault the pages in anew; a larger batch gets a block of its own.
constexpr std::size_t kKeptFloats = 1u << 20;

class Workspace {
 public:
  explicit Workspace(std::size_t floats) {
    thread_local std::vector<float> kept;
    std::vector<float>& block = floats <= kKeptFloats ? kept : own_;
    if (block.size() < floats) block.resize(floats);
    next_ = block.data();
  }
  /// The next `floats` floats of the block.
  float* take(std::size_t floats) { return std::exchange(next_, next_ + floats); }

 private:
  std::vector<float> own_;
  float* next_;
};

// Columns [cols, ld) of x[rows x ld] and the slack after it set to 0: a product reads them
// (into sums it does not store), and a kept block holds an earlier call's values there.
void zero_padding(float* x, std::size_t rows, int cols, int ld) {
  for (std::size_t r = 0; r < rows; ++r) std::fill(x + r * ld + cols, x + (r + 1) * ld, 0.0f);
  std::fill(x + rows * ld, x + rows * ld + kSlack, 0.0f);
}

}  // namespace

Result<std::vector<float>> Model::embed(std::string_view text) const {
  auto batch = embed_batch(std::span<const std::string_view>(&text, 1));
  if (!batch.ok()) return batch.error();
  return std::move(batch.value().front());
}

Result<std::vector<std::vector<float>>> Model::embed_batch(std::span<const std::string_view> texts) const {
  const Impl& m = *impl_;
  const ModelConfig& c = m.config;
  const auto h = static_cast<std::size_t>(c.hidden_size), in = static_cast<std::size_t>(c.intermediate_size);
  const int heads = static_cast<int>(c.heads), d = static_cast<int>(h) / heads, hi = static_cast<int>(h);
  if (texts.empty()) return std::vector<std::vector<float>>{};

  // The texts' tokens one after the other: row start[t] + i is token i of text t.
  std::vector<std::vector<std::int32_t>> ids;
  std::vector<std::size_t> start;
  std::size_t rows = 0, longest = 0;
  for (const auto text : texts) {
    ids.push_back(token_ids(text));
    start.push_back(rows);
    rows += ids.back().size();
    longest = std::max(longest, ids.back().size());
  }
  const int n = static_cast<int>(rows);
  Sgemm sgemm = nullptr;
  const std::vector<SplitLayer>* split = nullptr;
  if (m.split_ready.load(std::memory_order_acquire)) {
    split = &m.split;  // made already: faster for short texts too
  } else if (n >= kLongFrom) {
    if (splittable(c) && detail::amx_available() && m.long_calls.fetch_add(1) > 0) {
      std::call_once(m.split_once, [&m] {
        m.split = split_layers(m.weights, m.config);
        m.split_ready.store(true, std::memory_order_release);
      });
      split = &m.split;
    } else {
      const Blas& b = blas();
      if (b.sgemm == nullptr) return Error{ErrorKind::missing, b.error};
      sgemm = b.sgemm;
    }
  }
  const detail::Kernels& kern = detail::kernels();
  // c[out x n] = epilogue(a[out x k] * b[k x n]): on AMX with a's split, on OpenBLAS when it is
  // open, else on kernels.cc's.
  const auto product = [&](int out, int k, const float* a, const detail::SplitWeights* a_split, const float* b,
                           float* c, int ld, const detail::Epilogue& e) {
    if (a_split != nullptr) return detail::gemm_split(*a_split, n, b, ld, c, ld, e);
    if (sgemm == nullptr) return kern.gemm(out, n, k, a, k, b, ld, c, ld, e);
    sgemm(kRowMajor, kNoTrans, kNoTrans, out, n, k, e.alpha, a, k, b, ld, e.accumulate ? 1.0f : 0.0f, c, ld);
    kern.finish(out, n, c, ld, e);
  };

  // Every matrix of activations is feature-major, a row per feature and a column per token
  // (ld columns, the rows' length rounded up to whole vectors): column start[t] + i is token i
  // of text t. The weights, [out x in], are then the left operand of each product, read in place.
  const int ld = round_up(n, 16);
  const int longest_ld = round_up(static_cast<int>(longest), 16);
  const std::size_t sized = h * ld + kSlack, sizem = in * ld + kSlack, sizek = longest * d,
                    sizes = longest * longest_ld + kSlack;
  Workspace space(5 * sized + sizem + sizek + sizes);
  const auto matrix = [&](std::size_t features) {
    float* out = space.take(features * ld + kSlack);
    zero_padding(out, features, n, ld);
    return out;
  };

  // Embeddings: word + position + token type 0, then LayerNorm.
  float* const x = matrix(h);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    for (std::size_t i = 0; i < ids[t].size(); ++i) {
      const float* word = m.weights.word + static_cast<std::ptrdiff_t>(ids[t][i]) * hi;
      const float* pos = m.weights.position + i * h;
      float* col = x + start[t] + i;
      for (std::size_t j = 0; j < h; ++j) col[j * ld] = word[j] + pos[j] + m.weights.token_type[j];
    }
  }
  kern.layer_norm_cols(x, hi, n, ld, m.weights.ln_g, m.weights.ln_b, c.layer_norm_eps);

  // The dense layers see all tokens at once. Attention is computed within each text, so no
  // token ever attends to another text's: what the reference's padding mask achieves for a
  // padded batch, without computing the padding.
  float *const q = matrix(h), *const k = matrix(h), *const v = matrix(h), *const context = matrix(h),
              *const mid = matrix(in);
  // Per text and head: its keys token-major (kt[j * d + e]) and its scores transposed
  // (scores[j * ld + i]: key j, query i), so that the softmax runs down the columns.
  float *const kt = space.take(sizek), *const scores = space.take(sizes);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (std::size_t li = 0; li < m.weights.layers.size(); ++li) {
    const Layer& l = m.weights.layers[li];
    const SplitLayer* sl = split != nullptr ? &(*split)[li] : nullptr;
    product(hi, hi, l.q_w, sl ? &sl->q : nullptr, x, q, ld, {.bias = l.q_b});
    product(hi, hi, l.k_w, sl ? &sl->k : nullptr, x, k, ld, {.bias = l.k_b});
    product(hi, hi, l.v_w, sl ? &sl->v : nullptr, x, v, ld, {.bias = l.v_b});
    for (std::size_t t = 0; t < ids.size(); ++t) {
      const int len = static_cast<int>(ids[t].size()), lds = round_up(len, 16);
      zero_padding(scores, static_cast<std::size_t>(len), len, lds);
      for (int head = 0; head < heads; ++head) {
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(head) * d * ld + static_cast<std::ptrdiff_t>(start[t]);
        for (int e = 0; e < d; ++e) {
          const float* row = k + off + static_cast<std::ptrdiff_t>(e) * ld;
          for (int j = 0; j < len; ++j) kt[static_cast<std::size_t>(j * d + e)] = row[j];
        }
        kern.gemm(len, len, d, kt, d, q + off, ld, scores, lds, {.alpha = scale});
        kern.softmax_cols(scores, len, len, lds);
        kern.gemm(d, len, len, v + off, ld, scores, lds, context + off, ld, {});
      }
    }
    product(hi, hi, l.o_w, sl ? &sl->o : nullptr, context, x, ld, {.bias = l.o_b, .accumulate = true});
    kern.layer_norm_cols(x, hi, n, ld, l.ln1_g, l.ln1_b, c.layer_norm_eps);
    product(static_cast<int>(in), hi, l.i_w, sl ? &sl->i : nullptr, x, mid, ld, {.bias = l.i_b, .gelu = true});
    product(hi, static_cast<int>(in), l.out_w, sl ? &sl->out : nullptr, mid, x, ld,
            {.bias = l.out_b, .accumulate = true});
    kern.layer_norm_cols(x, hi, n, ld, l.ln2_g, l.ln2_b, c.layer_norm_eps);
  }

  // Per text: the mean over its tokens, then unit length.
  std::vector<std::vector<float>> out;
  out.reserve(ids.size());
  std::vector<double> pooled(h);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    std::fill(pooled.begin(), pooled.end(), 0.0);
    for (std::size_t j = 0; j < h; ++j) {
      const float* row = x + j * ld + start[t];
      for (std::size_t i = 0; i < ids[t].size(); ++i) pooled[j] += row[i];
    }
    double norm = 0;
    for (double& p : pooled) {
      p /= static_cast<double>(ids[t].size());
      norm += p * p;
    }
    norm = std::sqrt(norm);
    if (!std::isfinite(norm) || !(norm > 1e-12)) {
      return Error{ErrorKind::mismatch, "model.safetensors: the weights give no finite, non-zero embedding"};
    }
    auto& vec = out.emplace_back(h);
    for (std::size_t j = 0; j < h; ++j) vec[j] = static_cast<float>(pooled[j] / norm);
  }
  return out;
}

}  // namespace embedding
