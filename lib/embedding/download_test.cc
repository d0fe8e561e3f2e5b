/*
 * Tests the download module against a loopback HTTP server. It covers the SHA-256 hex output, how
 * the cache folder is chosen from the environment, that any failed file leaves the model folder
 * empty, and that an https-only download refuses a plain http hub. The environment is given as a
 * lambda that looks names up in a table.
 */
#include "lib/embedding/download.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib/http/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmaris::http::testing::LoopbackServer;

// The digests of "" and "abc" pin both the hash and the hex encoding: lower case, 64 characters.
TEST(Download, Sha256IsTheStandardOne) {
  EXPECT_EQ(embedding::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(embedding::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// XDG_CACHE_HOME wins over HOME, an empty value counts as unset, and with neither set no folder
// results.
TEST(Download, TheCacheFolderFollowsXdgThenHome) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string dir;  // empty: no folder
  } rows[] = {
      {"XDG_CACHE_HOME first", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/velmaris/models/all-MiniLM-L6-v2"},
      {"empty XDG_CACHE_HOME is unset", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}},
       "/h/.cache/velmaris/models/all-MiniLM-L6-v2"},
      {"neither", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = embedding::cache_model_dir([&](std::string_view name) -> std::optional<std::string> {
      auto it = row.env.find(std::string(name));
      return it == row.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(got.ok(), !row.dir.empty());
    if (got) {
      EXPECT_EQ(got->string(), row.dir);
    }
  }
}

// A hub that answers every request alike: each failure names the first file and writes nothing.
TEST(Download, AFailedFileWritesNothing) {
  // The server answers every request the same way, so config.json, the first file requested, is
  // the one that fails. The oversize body is one byte past config.json's 65536-byte bound, and the
  // stalled row sends nothing so the 1 s stall timeout fires.
  const struct {
    const char* name;
    int status;
    std::string body;
    bool stall;
    std::string error;
  } rows[] = {
      {"error status", 404, "not here", false, "config.json: the model hub answered HTTP 404 for http://"},
      {"wrong bytes", 200, "{}", false, "config.json: SHA-256 mismatch (expected "},
      {"over the file's bound", 200, std::string(64 * 1024 + 1, ' '), false,
       "config.json: download failed: response larger than 65536 bytes"},
      {"stalled", 200, "", true, "config.json: download failed: timed out: no data for 1 s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A per-process folder is cleared first so leftovers from an earlier run cannot make a file
    // count as already held.
    const fs::path home = fs::path(::testing::TempDir()) / ("download-" + std::to_string(::getpid()));
    fs::remove_all(home);
    LoopbackServer server(row.status, row.body, row.stall);
    embedding::DownloadOptions options;
    options.base_url = server.base_url();
    options.https_only = false;  // the loopback server speaks plain HTTP
    options.stall_timeout = 1s;
    auto got = embedding::download_model(
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return home.string();
          return std::nullopt;
        },
        options);
    ASSERT_FALSE(got.ok());
    // rfind at position 0 is a starts-with check on the message.
    EXPECT_EQ(got.error().message.rfind(row.error, 0), 0u) << got.error().message;
    EXPECT_TRUE(got.error().message.ends_with("; nothing was written")) << got.error().message;
    const fs::path dir = home / ".cache/velmaris/models/all-MiniLM-L6-v2";
    // The folder is created before any fetch, so it exists even though nothing was written.
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The request target shows the URL layout built from the default revision "main".
    EXPECT_EQ(requests[0].target, "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json");
    fs::remove_all(home);
  }
}

// https_only stays at its default of true while the server's base URL is plain http, so the
// request must be refused before it reaches the server, and the result is a network error.
TEST(Download, HttpsOnlyRefusesAPlainHub) {
  const fs::path home = fs::path(::testing::TempDir()) / ("download-https-" + std::to_string(::getpid()));
  LoopbackServer server(200, "{}");
  embedding::DownloadOptions options;
  options.base_url = server.base_url();
  auto got = embedding::download_model(
      [&](std::string_view name) -> std::optional<std::string> {
        return name == "HOME" ? std::optional<std::string>(home.string()) : std::nullopt;
      },
      options);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, embedding::ErrorKind::network);
  EXPECT_TRUE(server.requests(1, 200ms).empty());
  fs::remove_all(home);
}

}  // namespace
