// The encoder against sentence-transformers: the reference vectors in testdata/ were made by
// make_reference.py (sentence-transformers on PyTorch, CPU, float32) for texts short and long
// (past the 256-token limit), in many languages and scripts, with symbols, control characters
// and special-token text. Each of ours must have unit length and a cosine of at least
// 0.999999 with its reference: ten times tighter than the 0.99999 promised, because the
// tanh approximation of GELU still reaches 0.999996 and must fail.
#include "lib/embedding/model.h"

#include <cmath>
#include <random>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

#include "lib/embedding/test_model.h"
#include "lib/embedding/wordpiece.h"

namespace {

namespace fs = std::filesystem;

const embedding::Model& model() {
  static const embedding::Model* m = [] {
    auto r = embedding::Model::load(embedding::testing::test_model_dir());
    if (!r.ok()) {
      ADD_FAILURE() << "run lib/embedding/fetch-test-model: " << r.error().message;
      std::abort();
    }
    return new embedding::Model(std::move(r).value());
  }();
  return *m;
}

double dot(const std::vector<float>& a, const float* b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

double norm(const std::vector<float>& a) { return std::sqrt(dot(a, a.data())); }

TEST(Model, EqualsSentenceTransformers) {
  const char* source = std::getenv("VELMARIS_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path data = fs::path(source) / "lib/embedding/testdata";
  const auto meta = nlohmann::json::parse(embedding::testing::read_file(data / "reference.json"));
  const std::string raw = embedding::testing::read_file(data / "reference.f32");
  const auto& texts = meta.at("texts");
  const std::size_t dim = meta.at("dimension").get<std::size_t>();
  ASSERT_EQ(raw.size(), texts.size() * dim * 4);
  ASSERT_GE(texts.size(), 200u);
  std::vector<float> reference(texts.size() * dim);
  std::memcpy(reference.data(), raw.data(), raw.size());  // little-endian, as this machine

  // Twice over the texts: on the first pass short texts take the float products, the first long
  // one OpenBLAS and later long ones the split weights (where the CPU has AMX); by the second
  // pass the split is made, so every text, short ones too, takes it.
  for (int pass = 0; pass < 2; ++pass) {
    double worst = 1;
    std::size_t worst_at = 0, at_limit = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string text = texts[i].get<std::string>();
      at_limit += model().token_ids(text).size() == embedding::kMaxTokens;
      const auto v = model().embed(text);
      ASSERT_TRUE(v.ok()) << i << ": " << v.error().message;
      ASSERT_EQ(v->size(), dim);
      EXPECT_NEAR(norm(v.value()), 1.0, 1e-5) << "pass " << pass << ", text " << i;
      const double cosine = dot(v.value(), reference.data() + i * dim);
      EXPECT_GE(cosine, 0.999999) << "pass " << pass << ", text " << i << ": " << text.substr(0, 80);
      if (cosine < worst) worst = cosine, worst_at = i;
    }
    EXPECT_GE(at_limit, 20u) << "too few reference texts reach the token limit";
    std::printf("pass %d: compared %zu texts (%zu at the token limit); lowest cosine %.9f (text %zu)\n", pass,
                texts.size(), at_limit, worst, worst_at);
  }
}

TEST(Model, BatchEqualsOneTextAtATime) {
  // Texts of very different lengths (one past the limit) in one batch: no text may see
  // another's tokens, and positions restart with each text.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "graph skill ";
  const std::vector<std::string> owned = {"a prompt", "", long_text, "[MASK] zweiter Text", "東京 is big", "a prompt"};
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  const auto batch = model().embed_batch(texts);
  ASSERT_OK(batch);
  ASSERT_EQ(batch->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto one = model().embed(texts[i]);
    ASSERT_TRUE(one.ok());
    EXPECT_GE(dot(one.value(), (*batch)[i].data()), 0.9999999) << i;
  }
  EXPECT_LT(dot((*batch)[0], (*batch)[1].data()), 0.9) << "different texts, different vectors";
  const auto empty = model().embed_batch({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

void expect_unit(const embedding::Result<std::vector<float>>& v, const std::string& name) {
  ASSERT_TRUE(v.ok()) << name << ": " << v.error().message;
  ASSERT_EQ(v->size(), 384u) << name;
  for (const float f : v.value()) ASSERT_TRUE(std::isfinite(f)) << name;
  EXPECT_NEAR(norm(v.value()), 1.0, 1e-5) << name;
}

TEST(Model, AnyByteStringGivesAUnitVector) {
  std::string megabyte_of_words;
  while (megabyte_of_words.size() < (1u << 20)) megabyte_of_words += "graph database skill ";
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"NUL bytes only", std::string(64, '\0')},
      {"controls only, nothing left to embed", "\x01\x02\x7f\x1b"},
      {"ill-formed UTF-8", "\xff\xfe\xc3(\xed\xa0\x80\xf4\x90\x80\x80 caf\xc3"},
      {"special tokens only", "[CLS][SEP][PAD][MASK][UNK]"},
      {"a megabyte of words", megabyte_of_words},
      {"a megabyte of one byte", std::string(1 << 20, 'z')},
  };
  for (const auto& [name, text] : cases) expect_unit(model().embed(text), name);

  std::mt19937_64 rng(5);
  for (int i = 0; i < 40; ++i) {
    std::string bytes(rng() % (i < 35 ? 600 : 1 << 20), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    expect_unit(model().embed(bytes), "random bytes " + std::to_string(i));
  }
}

TEST(Model, EmbedsFromSeveralThreadsAtOnce) {
  const std::vector<std::string> texts = {"first prompt", "zweiter Text über Graphen", "第三个句子", "fourth: [MASK]"};
  std::vector<std::vector<float>> serial;
  for (const auto& t : texts) serial.push_back(model().embed(t).value());
  std::vector<std::vector<std::vector<float>>> parallel(2);
  std::vector<std::thread> threads;
  for (auto& out : parallel) {
    threads.emplace_back([&texts, &out] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& t : texts) out.push_back(model().embed(t).value());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : parallel) {
    ASSERT_EQ(out.size(), 3 * texts.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], serial[i % texts.size()]) << i;
  }
}

TEST(Model, NonFiniteWeightsFailCleanly) {
  // A model whose weights hold a NaN is well-formed, so it loads; embedding refuses to answer.
  embedding::testing::TempDir t;
  embedding::testing::write_model(t.path(), embedding::testing::tiny_model());
  std::string weights = embedding::testing::read_file(t.path() / "model.safetensors");
  const float nan = std::nanf("");
  std::memcpy(weights.data() + weights.size() - 4, &nan, 4);
  embedding::testing::write_file(t.path() / "model.safetensors", weights);
  auto tiny = embedding::Model::load(t.path());
  ASSERT_OK(tiny);
  const auto v = tiny->embed("abc");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "model.safetensors: the weights give no finite, non-zero embedding");
}

}  // namespace
