// The model locator on fake environments and folders, and the validity check and load on a
// tiny model folder damaged in each way that matters, and on the real test weights.
#include "lib/embedding/model_files.h"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

#include "lib/embedding/model.h"
#include "lib/embedding/test_model.h"

namespace {

namespace fs = std::filesystem;
using embedding::testing::TempDir;
using embedding::testing::write_file;

// Builds an Environment that answers from its own copy of `vars`. A name absent from the map reads
// as unset (nullopt), while a name mapped to "" reads as set and empty; the cases below need to
// tell these apart.
embedding::Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Writes the first `count` names of kModelFiles, one byte each, so a smaller count leaves the
// folder incomplete. The locate cases expect these one-byte folders to be found, so only the
// files' presence matters there.
void put_files(const fs::path& dir, int count = 3) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) write_file(dir / embedding::kModelFiles[i].name, "x");
}

// Lays out a hub entry: refs/main holds `ref` as given, and snapshots/`snapshot` gets `count`
// model files. A ref that differs from the snapshot name, or ends in a newline, exercises how the
// ref is turned into a folder.
void put_hub(const fs::path& hub, const std::string& ref, const std::string& snapshot, int count = 3) {
  const fs::path repo = hub / "models--sentence-transformers--all-MiniLM-L6-v2";
  fs::create_directories(repo / "refs");
  write_file(repo / "refs" / "main", ref);
  put_files(repo / "snapshots" / snapshot, count);
}

TEST(LocateModel, FollowsTheOrderOfPlaces) {
  TempDir t;
  const fs::path root = t.path();
  const std::string home = (root / "home").string();
  put_files(root / "xdg/velmaris/models/all-MiniLM-L6-v2");
  // Two files only, so the velmaris cache under HOME must be passed over.
  put_files(root / "home/.cache/velmaris/models/all-MiniLM-L6-v2", 2);  // incomplete
  // The ref ends in a newline yet names snapshot abc123; the expected hit below shows the newline
  // is dropped.
  put_hub(root / "home/.cache/huggingface/hub", "abc123\n", "abc123");
  put_hub(root / "hf-home/hub", "def", "def");
  put_hub(root / "hub-cache", "0f0f", "0f0f");
  // The ref points out of the snapshots folder; the case below expects nothing found rather than a
  // path outside it.
  put_hub(root / "bad-ref", "../../xdg", "x");
  put_hub(root / "partial-hub", "p", "p", 2);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string dir;  // relative to root; empty: not found
    std::string source;
  };
  // Each case sets only the listed variables. Together they fix the order: VELMARIS_MODEL_DIR when
  // non-empty, even for a folder that does not exist; then the velmaris cache; then the hub under
  // HF_HUB_CACHE, else HF_HOME/hub, else HOME/.cache/huggingface/hub.
  const Case cases[] = {
      {"explicit folder wins, even empty", {{"VELMARIS_MODEL_DIR", (root / "nowhere").string()}, {"XDG_CACHE_HOME", (root / "xdg").string()}},
       "nowhere", "VELMARIS_MODEL_DIR"},
      {"empty VELMARIS_MODEL_DIR is unset", {{"VELMARIS_MODEL_DIR", ""}, {"XDG_CACHE_HOME", (root / "xdg").string()}},
       "xdg/velmaris/models/all-MiniLM-L6-v2", "velmaris cache"},
      {"incomplete cache falls through to the hub", {{"HOME", home}},
       "home/.cache/huggingface/hub/models--sentence-transformers--all-MiniLM-L6-v2/snapshots/abc123", "Hugging Face cache"},
      {"HF_HOME/hub", {{"HOME", home}, {"HF_HOME", (root / "hf-home").string()}},
       "hf-home/hub/models--sentence-transformers--all-MiniLM-L6-v2/snapshots/def", "Hugging Face cache"},
      {"HF_HUB_CACHE before HF_HOME", {{"HF_HOME", (root / "hf-home").string()}, {"HF_HUB_CACHE", (root / "hub-cache").string()}},
       "hub-cache/models--sentence-transformers--all-MiniLM-L6-v2/snapshots/0f0f", "Hugging Face cache"},
      {"a ref that leaves the snapshots is refused", {{"HF_HUB_CACHE", (root / "bad-ref").string()}}, "", ""},
      {"incomplete snapshot", {{"HF_HUB_CACHE", (root / "partial-hub").string()}}, "", ""},
      {"nothing set", {}, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = embedding::locate_model(env_of(c.env));
    // An empty `dir` marks a case where nothing may be found, and the failure must then be of kind
    // missing.
    if (c.dir.empty()) {
      // gtest evaluates the streamed text only when the assertion fails, that is, when `r` holds a
      // value, so r->dir is readable there; the success assertion below relies on the same for
      // r.error().
      ASSERT_FALSE(r.ok()) << c.name << ": found " << r->dir;
      EXPECT_EQ(r.error().kind, embedding::ErrorKind::missing) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->dir, root / c.dir) << c.name;
    EXPECT_EQ(r->source, c.source) << c.name;
  }
  // With HF_HUB_CACHE set, the message lists two places in search order: the velmaris cache under
  // HOME, then the snapshot that ref p selects. The hub under HOME is not among them.
  const auto none = embedding::locate_model(env_of({{"HOME", home}, {"HF_HUB_CACHE", (root / "partial-hub").string()}}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            "the all-MiniLM-L6-v2 model files are not installed (looked in " + home +
                "/.cache/velmaris/models/all-MiniLM-L6-v2, " + (root / "partial-hub").string() +
                "/models--sentence-transformers--all-MiniLM-L6-v2/snapshots/p)");
}

TEST(ModelFiles, DigestsAreThePinnedOnes) {
  // The fetch step checks the test weights against test-model.lock, and the build makes the
  // download's constants from the same lines: a lock line the build misread shows here.
  const char* source = std::getenv("VELMARIS_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream lock(fs::path(source) / "lib/embedding/test-model.lock");
  std::map<std::string, std::string> pins;
  // Reads key=value lines and skips blank lines, # comments and lines without '='. The value is
  // everything after the first '=', so a later '=' stays in it.
  for (std::string line; std::getline(lock, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    pins[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // operator[] gives an empty string for a file the lock does not list, which shows as a failed
  // comparison naming that file.
  for (const auto& f : embedding::kModelFiles) EXPECT_EQ(pins[std::string(f.name)], f.sha256) << f.name;
}

// A tiny model folder changed by `damage`, checked and loaded: both must give `message`.
struct Damage {
  const char* name;
  std::function<void(const fs::path&, embedding::testing::TinyModel&)> before;  // edits the model description
  std::function<void(const fs::path&)> after;                                  // edits the written files
  std::string message;                                                          // "" for success
};

TEST(CheckModel, NamesWhatIsWrong) {
  using embedding::testing::TinyModel;
  auto nothing = [](const fs::path&) {};
  auto same = [](const fs::path&, TinyModel&) {};
  // Cases that edit the description (before) give files that are each well-formed but disagree
  // with one another; cases that edit the written files (after) damage a single file directly.
  const Damage cases[] = {
      {"sound", same, nothing, ""},
      {"no config.json", same, [](const fs::path& d) { fs::remove(d / "config.json"); }, "config.json: missing in "},
      {"config.json not JSON", same, [](const fs::path& d) { write_file(d / "config.json", "{\"hidden_size\": "); },
       "config.json: not a JSON object"},
      {"no layer_norm_eps", [](const fs::path&, TinyModel& m) { m.config.erase("layer_norm_eps"); }, nothing,
       "config.json: layer_norm_eps is missing or not a small positive number"},
      {"another activation", [](const fs::path&, TinyModel& m) { m.config["hidden_act"] = "relu"; }, nothing,
       "config.json: hidden_act is not \"gelu\""},
      {"heads do not divide the width", [](const fs::path&, TinyModel& m) { m.config["num_attention_heads"] = 3; }, nothing,
       "config.json: hidden_size is not a multiple of num_attention_heads"},
      {"too few positions", [](const fs::path&, TinyModel& m) { m.config["max_position_embeddings"] = 128; }, nothing,
       "config.json: max_position_embeddings is below the 256-token limit"},
      {"vocabulary shorter than the config says", same,
       [](const fs::path& d) { write_file(d / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n"); },
       "vocab.txt: 5 tokens, config.json says 57"},
      {"no weights", same, [](const fs::path& d) { fs::remove(d / "model.safetensors"); }, "model.safetensors: missing in "},
      {"weights cut short", same,
       [](const fs::path& d) { fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 1); },
       "model.safetensors: truncated: tensor 'encoder.layer.1.output.dense.weight' ends at data byte "},
      {"a tensor missing", [](const fs::path&, TinyModel& m) { m.shapes.erase("encoder.layer.1.attention.self.key.bias"); },
       nothing, "model.safetensors: the tensor 'encoder.layer.1.attention.self.key.bias' is missing"},
      {"a tensor of another shape", [](const fs::path&, TinyModel& m) { m.shapes["encoder.layer.0.intermediate.dense.weight"] = {8, 16}; },
       nothing, "model.safetensors: the tensor 'encoder.layer.0.intermediate.dense.weight' has shape [8, 16], not [16, 8]"},
      {"fewer layers than the config says", [](const fs::path&, TinyModel& m) { m.config["num_hidden_layers"] = 3; }, nothing,
       "model.safetensors: the tensor 'encoder.layer.2.attention.self.query.weight' is missing"},
      {"a wider model than the weights", [](const fs::path&, TinyModel& m) { m.config["hidden_size"] = 16; }, nothing,
       "model.safetensors: the tensor 'embeddings.word_embeddings.weight' has shape [57, 8], not [57, 16]"},
  };
  for (const auto& c : cases) {
    TempDir t;
    // Each case gets a fresh tiny model in its own temporary folder, so no edit carries over to
    // the next case.
    auto model = embedding::testing::tiny_model();
    // A description edit reaches the disk only through write_model, which comes next.
    c.before(t.path(), model);
    embedding::testing::write_model(t.path(), model);
    c.after(t.path());
    const auto status = embedding::check_model(t.path());
    auto loaded = embedding::Model::load(t.path());
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message;
      EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message;
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    // Only a prefix is compared, because the full text may go on with the folder path or byte
    // offsets.
    EXPECT_TRUE(status.error().message.starts_with(c.message)) << c.name << ": " << status.error().message;
    ASSERT_FALSE(loaded.ok()) << c.name;
    // Loading must fail with exactly the check's text, so a failed load reports what the check
    // reports.
    EXPECT_EQ(loaded.error().message, status.error().message) << c.name;
  }
  // A folder that does not exist gets a message naming the whole path, not one of the per-file
  // messages.
  const auto absent = embedding::check_model("/nonexistent-velmaris-model");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message, "the model folder /nonexistent-velmaris-model is not there");
}

TEST(CheckModel, AcceptsTheTestWeightsAndRefusesThemDamaged) {
  const fs::path real = embedding::testing::test_model_dir();
  const auto status = embedding::check_model(real);
  ASSERT_TRUE(status.ok()) << "run lib/embedding/fetch-test-model: " << status.error().message;
  auto model = embedding::Model::load(real);
  ASSERT_OK(model);
  EXPECT_EQ(model->dimension(), 384u);
  EXPECT_EQ(model->config().layers, 6);
  EXPECT_FLOAT_EQ(model->config().layer_norm_eps, 1e-12f);

  // The real file with one byte of its header changed, then cut in its header and in its
  // last tensor.
  TempDir t;
  // The text files are linked rather than copied, so only model.safetensors differs from the real
  // folder.
  for (const char* f : {"config.json", "vocab.txt"}) fs::create_symlink(real / f, t.path() / f);
  const std::string weights = embedding::testing::read_file(real / "model.safetensors");
  // This is the 8-byte length field plus the 11408 header bytes that the real file declares (the
  // second message below confirms the count); no tensor data follows.
  std::string header = weights.substr(0, 8 + 11408);
  // Byte 8 is the header's first character. With '[' in its place the header is no longer a JSON
  // object, so parsing stops there before any tensor is examined.
  header[8] = '[';
  write_file(t.path() / "model.safetensors", header);
  EXPECT_EQ(embedding::check_model(t.path()).error().message, "model.safetensors: the header is not a JSON object");
  // 4096 bytes leave 4096 - 8 = 4088 after the length field, fewer than the 11408 that the header
  // needs.
  write_file(t.path() / "model.safetensors", weights.substr(0, 4096));
  EXPECT_EQ(embedding::check_model(t.path()).error().message,
            "model.safetensors: truncated: the header needs 11408 bytes, the file holds 4088 after the length");
  // Dropping 100 bytes keeps the header whole but shortens the data by 100. The last tensor,
  // pooler.dense.weight, ends at data byte 90856960 while only 90856860 remain.
  write_file(t.path() / "model.safetensors", weights.substr(0, weights.size() - 100));
  EXPECT_EQ(embedding::check_model(t.path()).error().message,
            "model.safetensors: truncated: tensor 'pooler.dense.weight' ends at data byte 90856960, the file holds 90856860");
}

}  // namespace
