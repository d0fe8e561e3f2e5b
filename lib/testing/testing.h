// Helpers the unit tests share: temporary folders, whole-file reads and writes, and the
// assertion on a result::Result or result::Status that shows the error when it fails.
#pragma once

#include <unistd.h>

#include <concepts>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace vtest {

// The file's bytes exactly (no line-end translation); empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Writes `bytes` exactly to `path`, creating the folders on the way.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder under the system's temporary folder, removed with its contents (a folder a
// test made unreadable or unwritable too).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmaris") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` exactly to `name` under the folder; the file's path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    write_file(file, bytes);
    return file;
  }

 private:
  std::filesystem::path path_;
};

namespace detail {

template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.message; }) {
    return std::string(error.message);
  } else {
    std::ostringstream out;
    out << error;
    return out.str();
  }
}

}  // namespace detail

// Success, or a failure that shows the error's message: EXPECT_OK(result) / ASSERT_OK(result),
// for anything with ok() and error().
template <class R>
  requires requires(const R& r) {
    { r.ok() } -> std::convertible_to<bool>;
    r.error();
  }
::testing::AssertionResult is_ok(const char* expression, const R& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << detail::error_text(result.error());
}

}  // namespace vtest

#define EXPECT_OK(result) EXPECT_PRED_FORMAT1(::vtest::is_ok, result)
#define ASSERT_OK(result) ASSERT_PRED_FORMAT1(::vtest::is_ok, result)
