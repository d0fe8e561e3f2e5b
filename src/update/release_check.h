// The release check: the running version against the release manifest that the
// makers publish on their release site, with a one-day per-user cache, and the texts that
// the console commands and the server start show for its result.
//
// The release site is a deployment setting, like the installation's default password: the
// variable VELMARIS_RELEASE_SITE when it is set and not blank, else the first line of the
// file `release-site` in the installation directory (the build writes it from the CMake
// setting VELMARIS_RELEASE_SITE). With neither the check is switched off: it returns
// nothing and reads and writes no cache, as under VELMARIS_NO_UPDATE_CHECK.
//
// Threads: check_for_updates blocks (up to the 3-second fetch time-out) and may run on any
// thread; it touches no shared state but the cache file, which is written without a lock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/json/json.h"
#include "src/config/environment.h"

namespace velmaris::update {

// Hours a cached outcome stays fresh.
inline constexpr int UPDATE_CHECK_CACHE_HOURS = 24;
// Paths on the release site, after its base URL (VELMARIS_VERSIONS_URL, VELMARIS_INSTALL_URL).
inline constexpr std::string_view kVersionsPath = "/downloads/velmaris/versions.json";
inline constexpr std::string_view kInstallPath = "/downloads/velmaris/install.sh";
// VELMARIS_CONFIG_DIR is this folder in the user's home; UPDATE_CACHE_PATH this file in it.
inline constexpr std::string_view kConfigDirName = ".velmaris";
inline constexpr std::string_view kCacheFileName = "update-check.json";
// The deployment file, in the installation directory, whose first line is the release site.
inline constexpr std::string_view kReleaseSiteFile = "release-site";
inline constexpr std::string_view kReleaseSiteVariable = "VELMARIS_RELEASE_SITE";
inline constexpr std::string_view kNoUpdateCheckVariable = "VELMARIS_NO_UPDATE_CHECK";
// The whole manifest exchange, connecting included.
inline constexpr std::chrono::milliseconds kFetchTimeout{3000};
// A manifest whose arrays and objects nest deeper than this counts as not JSON, as it is for
// Python's json.loads, which stops near the interpreter's recursion limit.
inline constexpr int kMaxManifestNesting = 900;
// A cache file larger than this counts as unreadable (the check then fetches and rewrites it).
inline constexpr std::uintmax_t kMaxCacheBytes = 1 << 20;
// A manifest answer longer than this (thousands of releases) is refused as it arrives, as a
// check that failed, so a misbehaving site cannot fill memory.
inline constexpr std::size_t kMaxManifestBytes = 4 << 20;

// A non-negative integer of any size (a version part), held as its decimal digits.
class Natural {
 public:
  Natural(std::uint64_t value = 0) : digits_(std::to_string(value)) {}  // NOLINT: implicit by design
  // From ASCII digits; leading zeros dropped, no digits at all read as 0.
  static Natural from_digits(std::string_view digits);
  const std::string& digits() const { return digits_; }
  std::strong_ordering operator<=>(const Natural& other) const;
  bool operator==(const Natural& other) const = default;

 private:
  std::string digits_;
};

// The version key: (major, minor, patch, pre-release rank, pre-release number), compared
// element by element. Rank 0 alpha, 1 beta, 2 release candidate, 3 stable.
struct VersionKey {
  Natural major, minor, patch;
  int rank = 3;
  Natural number;
  std::strong_ordering operator<=>(const VersionKey& other) const = default;
  bool operator==(const VersionKey& other) const = default;
  // "(0, 5, 3, 0, 1)"
  std::string text() const;
};
inline std::ostream& operator<<(std::ostream& os, const VersionKey& key) { return os << key.text(); }

inline constexpr int kStableRank = 3;

// _parse_version: every leading "v" removed, then major.minor.patch (ASCII digits), an
// optional marker ("alpha", "a", "beta", "b", "rc", the long form where the text has it),
// an optional ".", and zero or more digits; text after that is ignored. No match gives
// (0, 0, 0, 3, 0).
VersionKey parse_version(std::string_view text);

// The running platform as Python's platform.system() and platform.machine() name it
// ("Linux", "x86_64"; "Darwin", "arm64").
struct Platform {
  std::string system;
  std::string machine;
};
Platform current_platform();

// A release manifest that parses as JSON but has another shape (not an object, a compared
// version that is not text, entries or downloads that are not objects, a tag or URL that is
// not text).
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// _get_platform_download_url: the entry's download for the platform ("darwin" gives
// macosArm64 on arm64/aarch64, else macosX64; "linux" linux; "windows" windows; names and
// machine compared lower-cased), nothing for another system or an empty or missing URL.
// Throws ManifestError for an entry of another shape.
std::optional<std::string> get_platform_download_url(const json::Value& entry, const Platform& platform);

// UpdateInfo: the result of a check that found a newer release.
struct UpdateInfo {
  std::string latest;                       // as the manifest writes it, a leading "v" kept
  std::optional<std::string> download_url;  // null when there is none
  std::string install_url;                  // VELMARIS_INSTALL_URL
  json::Value updated = "";                 // the manifest's `updated`, carried unchanged
  bool operator==(const UpdateInfo& other) const = default;

  // {"latest", "download_url", "install_url", "updated"}, in that order.
  json::Value to_json() const;
  // Back from a cache's `result`: nothing unless it is an object whose `latest` and
  // `install_url` are text and whose `download_url` is text, null or missing.
  static std::optional<UpdateInfo> from_json(const json::Value& value);
};

// Everything the check reads from outside the process's own code; the defaults are the real
// ones. Tests replace them.
struct Seams {
  // VELMARIS_NO_UPDATE_CHECK, VELMARIS_RELEASE_SITE and HOME.
  const config::Environment* environment = &config::process_environment();
  // Where the deployment file `release-site` is looked for.
  std::function<std::filesystem::path()> installation_directory;
  // The home folder when HOME is unset or empty (the account database); nothing when unknown.
  std::function<std::optional<std::filesystem::path>()> account_home;
  // Seconds since the Unix epoch, with fraction.
  std::function<double()> now;
  std::function<http::Outcome(const http::Request&)> fetch;
  std::function<Platform()> platform;

  Seams();
};

// Whether VELMARIS_NO_UPDATE_CHECK, trimmed as str.strip() does, is exactly "1" or "true".
bool update_check_disabled(const config::Environment& env);

// The release site base URL: VELMARIS_RELEASE_SITE when set and not blank, else the first
// line of `release-site` in the installation directory when not blank; surrounding
// whitespace and trailing "/" dropped. Nothing when neither is set.
std::optional<std::string> release_site(const Seams& seams = {});

// The deployment file's first line (LF or CR LF removed), or nothing when `dir` has no such
// readable regular file.
std::optional<std::string> read_release_site_file(const std::filesystem::path& dir);

std::string versions_url(std::string_view site);  // VELMARIS_VERSIONS_URL
std::string install_url(std::string_view site);   // VELMARIS_INSTALL_URL

// UPDATE_CACHE_PATH: home/.velmaris/update-check.json, home being HOME when set and not
// empty, else the account's; nothing when no home is known.
std::optional<std::filesystem::path> update_cache_path(const Seams& seams = {});

// _load_update_cache: the cache object when it is fresh (age below 24 hours; a checked_at in
// the future counts as fresh, a missing one as 0), else nothing. Any error (no file, too
// large, not JSON, not an object, a checked_at that is not a number) gives nothing.
std::optional<json::Value> load_update_cache(const Seams& seams = {});

// _save_update_cache: sets `checked_at` to now (after the members `data` has) and replaces
// the file in one step, making VELMARIS_CONFIG_DIR first. Every error is ignored.
void save_update_cache(json::Value data, const Seams& seams = {});

// check_for_updates: an UpdateInfo when the manifest names a newer release than
// `current_version`, else nothing (also when switched off, and for every network, status and
// parse failure, which is cached as "no update" for 24 hours). Throws ManifestError only.
std::optional<UpdateInfo> check_for_updates(std::string_view current_version, const Seams& seams = {});

// The console texts of the release check, each line ending with "\n".
// `update` on standard output (the "Current:" line included).
std::string update_command_text(std::string_view version, const std::optional<UpdateInfo>& info);
// What `--version` prints after its version line: "" without an update.
std::string version_notice_text(const std::optional<UpdateInfo>& info);
// What `hook update-check` writes on standard error: "" without an update.
std::string hook_notice_text(std::string_view version, const std::optional<UpdateInfo>& info);
// The server's start-up notice (logged at INFO, without a line end), nothing without an update.
std::optional<std::string> startup_notice_text(std::string_view version, const std::optional<UpdateInfo>& info);

}  // namespace velmaris::update
