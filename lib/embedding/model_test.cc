// The encoder against sentence-transformers: the reference vectors in testdata/ were made by
// make_reference.py (sentence-transformers on PyTorch, CPU, float32) for texts short and long
// (past the 256-token limit), in many languages and scripts, with symbols, control characters
// and special-token text. Each of ours must have unit length and a cosine of at least
// 0.999999 with its reference: ten times tighter than the 0.99999 promised, because the
// tanh approximation of GELU still reaches 0.999996 and must fail.
#include "lib/embedding/model.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

  double worst = 1;
  std::size_t worst_at = 0, at_limit = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text = texts[i].get<std::string>();
    at_limit += model().token_ids(text).size() == embedding::kMaxTokens;
    const auto v = model().embed(text);
    ASSERT_TRUE(v.ok()) << i << ": " << v.error().message;
    ASSERT_EQ(v->size(), dim);
    EXPECT_NEAR(norm(v.value()), 1.0, 1e-5) << "text " << i;
    const double cosine = dot(v.value(), reference.data() + i * dim);
    EXPECT_GE(cosine, 0.999999) << "text " << i << ": " << text.substr(0, 80);
    if (cosine < worst) worst = cosine, worst_at = i;
  }
  EXPECT_GE(at_limit, 20u) << "too few reference texts reach the token limit";
  std::printf("compared %zu texts (%zu at the token limit); lowest cosine %.9f (text %zu)\n", texts.size(), at_limit,
              worst, worst_at);
}

}  // namespace
