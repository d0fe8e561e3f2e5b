/*
 * Tests the update check: parsing version strings into ordered keys, the switch-off and
 * release-site settings, choosing a platform download, check_for_updates with its 24-hour cache
 * file, how failures are handled, and the notice texts. The World fixture supplies every outside
 * dependency through Seams: a temporary home, an environment built from a plain map, a settable
 * clock, a scripted fetch that records each request, and a platform. Tests change World's fields
 * between calls, and check() builds fresh seams each time, so the changes apply to the next check.
 * What a check wrote is verified by reading the cache file back from disk, and the OverHttp tests
 * swap the scripted fetch for http::perform against a loopback server.
 */
#include "src/update/release_check.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

#include "lib/http/loopback_server.h"
#include "src/config/testing.h"

namespace velmaris::update {
namespace {

using config::testing::TempDir;

// A fixed clock value; the fraction checks that checked_at keeps sub-second precision when it is
// written to and read from the cache.
constexpr double kNow = 1700000000.5;
constexpr const char* kSite = "https://releases.example.test";

// Builds the expected tuple (major, minor, patch, rank, number); the examples below show rank 0
// for a, 1 for b, 2 for rc and 3 for a release with no marker.
VersionKey key(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, int rank, std::uint64_t number) {
  return VersionKey{major, minor, patch, rank, number};
}

// A check's world: a home folder, a clock, a scripted release site and a platform.
struct World {
  // Acts as HOME, so each World's cache file lives in its own temporary folder and tests cannot
  // see each other's caches.
  TempDir dir;
  std::map<std::string, std::string, std::less<>> vars;
  // Rebuilt from vars on every seams() call; Seams hold a pointer to this member, so earlier Seams
  // from the same World also see the latest rebuild.
  config::MapEnvironment env;
  double now = kNow;
  std::vector<http::Request> requests;
  http::Outcome answer;
  Platform platform{"Linux", "x86_64"};
  // Empty by default, so no deployment release-site file is found until a test points this at a
  // folder.
  std::filesystem::path installation;

  World() {
    vars = {{"HOME", dir.path().string()}, {"VELMARIS_RELEASE_SITE", kSite}};
    // A default manifest whose latest and stable are both 0.6.0, so a check from 0.5.3 finds an
    // update unless a test serves something else.
    serve(200, R"({"latest": "0.6.0", "latestStable": "0.6.0", "versions": []})");
  }

  // The error text stays empty, so the outcome looks like a successful transfer with the given
  // status and body.
  void serve(long status, std::string body) { answer = {http::Response{status, std::move(body)}, {}}; }
  void serve_json(const json::Value& manifest) { serve(200, manifest.dump()); }
  // No response and only an error message, the shape a failed connection takes.
  void network_down() { answer = {std::nullopt, "Failed to connect to releases.example.test port 443"}; }

  // The lambdas capture this, so later changes to now, answer, installation or platform are seen
  // even by seams built earlier; the World must outlive any Seams it returns.
  Seams seams() {
    env = config::MapEnvironment(vars);
    Seams s;
    s.environment = &env;
    s.installation_directory = [this] { return installation; };
    // Returns no account home, so the cache path depends only on HOME unless a test overrides this
    // seam.
    s.account_home = [] { return std::optional<std::filesystem::path>(); };
    s.now = [this] { return now; };
    // Records the request before answering, so tests can count fetches and tell a cache hit (no
    // new request) from a fetch.
    s.fetch = [this](const http::Request& r) {
      requests.push_back(r);
      return answer;
    };
    s.platform = [this] { return platform; };
    return s;
  }

  std::optional<UpdateInfo> check(std::string_view version) { return check_for_updates(version, seams()); }

  // The path the code under test is expected to use: HOME/.velmaris/update-check.json.
  std::filesystem::path cache_path() const { return dir.path() / ".velmaris" / "update-check.json"; }
  bool cache_exists() const { return std::filesystem::exists(cache_path()); }
  json::Value cache() const { return json::Value::parse(vtest::read_file(cache_path())); }
  void write_cache(std::string_view text) const { dir.write(".velmaris/update-check.json", text); }
};

// Every manifest built here carries an updated field, so tests can check that it is copied into
// the result.
json::Value manifest(std::string latest, std::string stable, json::Value versions = json::Value::array()) {
  return json::Value{{"latest", latest}, {"latestStable", stable}, {"versions", versions}, {"updated", "2026-01-02"}};
}

json::Value entry(std::string tag, json::Value downloads) {
  return json::Value{{"tag", tag}, {"downloads", downloads}};
}

// One URL per download key, so each assertion shows which key a platform resolved to.
const json::Value kDownloads = {{"macosArm64", "https://dl.test/mac-arm"},
                                {"macosX64", "https://dl.test/mac-x64"},
                                {"linux", "https://dl.test/linux"},
                                {"windows", "https://dl.test/win.exe"}};

// --- version keys --------------------------------------------------------------------------

TEST(ParseVersion, KeysOfThePartsExamples) {
  // A pre-release takes the rank of its marker and its trailing number; a release takes rank 3 and
  // number 0, which sorts it after all its own pre-releases.
  EXPECT_EQ(parse_version("0.5.3a1"), key(0, 5, 3, 0, 1));
  EXPECT_EQ(parse_version("0.5.3a2"), key(0, 5, 3, 0, 2));
  EXPECT_EQ(parse_version("0.5.3b1"), key(0, 5, 3, 1, 1));
  EXPECT_EQ(parse_version("0.5.3rc1"), key(0, 5, 3, 2, 1));
  EXPECT_EQ(parse_version("0.5.3"), key(0, 5, 3, 3, 0));
  EXPECT_EQ(parse_version("0.5.4a1"), key(0, 5, 4, 0, 1));
  EXPECT_EQ(parse_version("0.5.2"), key(0, 5, 2, 3, 0));
  EXPECT_EQ(parse_version("0.6.0b1"), key(0, 6, 0, 1, 1));
  EXPECT_EQ(parse_version("0.6.0"), key(0, 6, 0, 3, 0));
}

TEST(ParseVersion, OrderOfThePart) {
  // Tuples compare member by member: 0.5.3rc1 is (0,5,3,2,1) and 0.5.3 is (0,5,3,3,0), so rank
  // decides; 0.5.4a1 is (0,5,4,0,1) and wins on patch before rank is looked at.
  const std::vector<std::string> ascending = {"0.5.3a1", "0.5.3a2", "0.5.3b1", "0.5.3rc1", "0.5.3", "0.5.4a1"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    // Both operators are checked on each pair, so < and > must agree.
    EXPECT_LT(parse_version(ascending[i]), parse_version(ascending[i + 1])) << ascending[i];
    EXPECT_GT(parse_version(ascending[i + 1]), parse_version(ascending[i])) << ascending[i];
  }
}

TEST(ParseVersion, MarkersLongAndShort) {
  // The long markers alpha and beta give the same key as a and b, and one dot is allowed between
  // the marker and its number.
  EXPECT_EQ(parse_version("1.0.0alpha2"), parse_version("1.0.0a2"));
  EXPECT_EQ(parse_version("1.0.0alpha2"), key(1, 0, 0, 0, 2));
  EXPECT_EQ(parse_version("1.0.0beta3"), key(1, 0, 0, 1, 3));
  EXPECT_EQ(parse_version("1.0.0beta3"), parse_version("1.0.0b3"));
  EXPECT_EQ(parse_version("1.0.0rc.1"), key(1, 0, 0, 2, 1));
  EXPECT_EQ(parse_version("1.0.0a.7"), key(1, 0, 0, 0, 7));
  EXPECT_EQ(parse_version("1.0.0rc"), key(1, 0, 0, 2, 0));   // no digits: number 0
  EXPECT_EQ(parse_version("1.0.0a.x"), key(1, 0, 0, 0, 0));  // the dot taken, no digits
  EXPECT_EQ(parse_version("1.0.0alp9"), key(1, 0, 0, 0, 0)); // "a", then "lp9" ignored
}

TEST(ParseVersion, WhatDoesNotMatch) {
  // Any text that fails the match at its start gives the stable key of what was read so far, or
  // (0,0,0,3,0) when the three numeric parts are not all there.
  EXPECT_EQ(parse_version("1.0.0-rc.1"), key(1, 0, 0, 3, 0));  // a hyphen: the stable key
  EXPECT_EQ(parse_version("1.0.0-rc.1"), parse_version("1.0.0"));
  EXPECT_EQ(parse_version("1.0"), key(0, 0, 0, 3, 0));
  // A two-part version falls back to the all-zero key, so it is older than even 0.0.1 and never
  // reported as an update.
  EXPECT_FALSE(parse_version("1.0") > parse_version("0.0.1"));
  EXPECT_EQ(parse_version(""), key(0, 0, 0, 3, 0));
  EXPECT_EQ(parse_version("latest"), key(0, 0, 0, 3, 0));
  EXPECT_EQ(parse_version(" 1.2.3"), key(0, 0, 0, 3, 0));       // matched at the start only
  EXPECT_EQ(parse_version("1.2.3RC1"), key(1, 2, 3, 3, 0));     // markers are lower case
  EXPECT_EQ(parse_version("1.2.3.4"), key(1, 2, 3, 3, 0));      // the rest ignored
  // An empty part between dots fails the match, so the whole string gets the zero key.
  EXPECT_EQ(parse_version("1..2.3"), key(0, 0, 0, 3, 0));
}

TEST(ParseVersion, LeadingVsAndNumbers) {
  // Any number of leading lower-case v's is skipped, and leading zeros in each part are dropped
  // when the part is read as a number.
  EXPECT_EQ(parse_version("v1.2.3"), key(1, 2, 3, 3, 0));
  EXPECT_EQ(parse_version("vvv1.2.3b4"), key(1, 2, 3, 1, 4));
  EXPECT_EQ(parse_version("V1.2.3"), key(0, 0, 0, 3, 0));  // only a lower-case v
  EXPECT_EQ(parse_version("01.002.0003rc004"), key(1, 2, 3, 2, 4));
  // Any size, as Python's int().
  EXPECT_GT(parse_version("99999999999999999999999.0.0"), parse_version("18446744073709551615.0.0"));
  EXPECT_EQ(parse_version("99999999999999999999999.0.0").text(), "(99999999999999999999999, 0, 0, 3, 0)");
}

// --- the switch and the settings ----------------------------------------------------------

config::MapEnvironment no_update_check(const char* value) {
  // An environment holding only this one variable, so nothing else can affect the result.
  return config::MapEnvironment(std::map<std::string, std::string, std::less<>>{{"VELMARIS_NO_UPDATE_CHECK", value}});
}

TEST(Settings, NoUpdateCheckTrimmedAndLowerCaseOnly) {
  // Only "1" and "true" switch the check off, and only after whitespace around the value is
  // trimmed.
  for (const char* off : {"1", " 1 ", "true", "\ttrue\n", "\xC2\xA0" "1"}) {
    EXPECT_TRUE(update_check_disabled(no_update_check(off))) << off;
  }
  // Upper or mixed case, other words, an inner space, an empty value or a missing variable all
  // leave the check on.
  for (const char* on : {"TRUE", "True", "yes", "0", "", "false", "1 1", "on"}) {
    EXPECT_FALSE(update_check_disabled(no_update_check(on))) << on;
  }
  EXPECT_FALSE(update_check_disabled(config::MapEnvironment()));
}

TEST(Settings, ReleaseSiteFromTheEnvironmentThenTheDeploymentFile) {
  World w;
  EXPECT_EQ(release_site(w.seams()), kSite);
  w.vars["VELMARIS_RELEASE_SITE"] = " https://env.test/ \n";
  EXPECT_EQ(release_site(w.seams()), "https://env.test");

  w.installation = w.dir.path() / "install";
  // Only the first line of the file counts; the second line is ignored.
  w.dir.write("install/release-site", "https://file.test//\r\nsecond line\n");
  EXPECT_EQ(release_site(w.seams()), "https://env.test");  // the variable wins
  w.vars["VELMARIS_RELEASE_SITE"] = "";
  EXPECT_EQ(release_site(w.seams()), "https://file.test");  // empty: the file
  w.vars.erase("VELMARIS_RELEASE_SITE");
  EXPECT_EQ(release_site(w.seams()), "https://file.test");
  // The raw file reader keeps the trailing slashes, so removing them is done by release_site.
  EXPECT_EQ(read_release_site_file(w.installation), "https://file.test//");

  // A file holding only a newline counts as no site, just like a missing file.
  w.dir.write("install/release-site", "\n");  // what the build writes for an empty setting
  EXPECT_EQ(release_site(w.seams()), std::nullopt);
  std::filesystem::remove(w.installation / "release-site");
  EXPECT_EQ(release_site(w.seams()), std::nullopt);
  EXPECT_EQ(read_release_site_file(w.installation), std::nullopt);
}

TEST(Settings, Urls) {
  // Both URLs are the site followed by a fixed path under downloads/velmaris.
  EXPECT_EQ(versions_url(kSite), "https://releases.example.test/downloads/velmaris/versions.json");
  EXPECT_EQ(install_url(kSite), "https://releases.example.test/downloads/velmaris/install.sh");
}

TEST(Settings, CachePathUnderHomeOrTheAccount) {
  World w;
  EXPECT_EQ(update_cache_path(w.seams()), w.cache_path());
  // An empty HOME counts as no home; with no account home either there is no cache path.
  w.vars["HOME"] = "";
  EXPECT_EQ(update_cache_path(w.seams()), std::nullopt);
  Seams s = w.seams();
  // The account home is used when HOME is empty.
  s.account_home = [] { return std::optional<std::filesystem::path>("/home/someone"); };
  EXPECT_EQ(update_cache_path(s), std::filesystem::path("/home/someone/.velmaris/update-check.json"));
}

// --- platform downloads ---------------------------------------------------------------------

TEST(PlatformDownload, EachSystem) {
  // System and machine names are matched without regard to case; on Darwin arm64 and aarch64 pick
  // macosArm64 and x86_64 picks macosX64, Linux uses one URL for any machine, and other systems
  // get none.
  const json::Value e = entry("0.6.0", kDownloads);
  EXPECT_EQ(get_platform_download_url(e, {"Darwin", "arm64"}), "https://dl.test/mac-arm");
  EXPECT_EQ(get_platform_download_url(e, {"Darwin", "aarch64"}), "https://dl.test/mac-arm");
  EXPECT_EQ(get_platform_download_url(e, {"darwin", "ARM64"}), "https://dl.test/mac-arm");
  EXPECT_EQ(get_platform_download_url(e, {"Darwin", "x86_64"}), "https://dl.test/mac-x64");  // Intel
  EXPECT_EQ(get_platform_download_url(e, {"Linux", "x86_64"}), "https://dl.test/linux");
  EXPECT_EQ(get_platform_download_url(e, {"Linux", "aarch64"}), "https://dl.test/linux");
  EXPECT_EQ(get_platform_download_url(e, {"Windows", "AMD64"}), "https://dl.test/win.exe");
  EXPECT_EQ(get_platform_download_url(e, {"FreeBSD", "amd64"}), std::nullopt);
  EXPECT_EQ(get_platform_download_url(e, {"", ""}), std::nullopt);
}

TEST(PlatformDownload, EmptyOrMissing) {
  // An empty string, a null, a missing key or a missing downloads member all give no URL rather
  // than an error.
  EXPECT_EQ(get_platform_download_url(entry("1", {{"linux", ""}}), {"Linux", "x86_64"}), std::nullopt);
  EXPECT_EQ(get_platform_download_url(entry("1", {{"linux", nullptr}}), {"Linux", "x86_64"}), std::nullopt);
  EXPECT_EQ(get_platform_download_url(entry("1", json::Value::object()), {"Linux", "x86_64"}), std::nullopt);
  EXPECT_EQ(get_platform_download_url(json::Value{{"tag", "1"}}, {"Linux", "x86_64"}), std::nullopt);
  // An arm Mac does not fall back to the Intel download.
  EXPECT_EQ(get_platform_download_url(entry("1", {{"macosX64", "m"}}), {"Darwin", "arm64"}), std::nullopt);
}

TEST(PlatformDownload, OtherShapesThrow) {
  // A wrong JSON type, unlike a missing value, is a ManifestError: an entry that is not an object,
  // downloads that are an array, or a URL that is not a string.
  EXPECT_THROW(get_platform_download_url(json::Value("x"), {"Linux", "x86_64"}), ManifestError);
  EXPECT_THROW(get_platform_download_url(entry("1", json::Value::array({1})), {"Linux", "x86_64"}), ManifestError);
  EXPECT_THROW(get_platform_download_url(entry("1", {{"linux", 5}}), {"Linux", "x86_64"}), ManifestError);
}

// --- the check: comparisons -----------------------------------------------------------------

TEST(Check, PreReleaseComparesWithLatest) {
  World w;
  // The current version has a marker, so it is compared with latest (0.5.3a2) rather than
  // latestStable (0.5.2).
  w.serve_json(manifest("0.5.3a2", "0.5.2"));
  auto info = w.check("0.5.3a1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest, "0.5.3a2");
  EXPECT_EQ(info->install_url, "https://releases.example.test/downloads/velmaris/install.sh");
  // The manifest lists no versions, so there is no entry to take a download from.
  EXPECT_EQ(info->download_url, std::nullopt);
  EXPECT_EQ(info->updated, "2026-01-02");
}

TEST(Check, StableComparesWithLatestStable) {
  World w;
  // A release is compared with latestStable: 0.5.3 equals it, so the newer 0.6.0b1 pre-release is
  // not offered.
  w.serve_json(manifest("0.6.0b1", "0.5.3"));
  EXPECT_EQ(w.check("0.5.3"), std::nullopt);
  // A negative result is cached with only the flag and the time, with no result member.
  EXPECT_EQ(w.cache(), (json::Value{{"update_available", false}, {"checked_at", kNow}}));
}

TEST(Check, StableFallsBackToLatestWhenLatestStableIsEmpty) {
  World w;
  // An empty latestStable falls back to latest.
  w.serve_json(manifest("0.6.0", ""));
  auto info = w.check("0.5.3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest, "0.6.0");
  w.serve_json(json::Value{{"latest", "0.6.1"}});  // latestStable missing
  // Removing the cache forces the next check to fetch the new manifest, in which latestStable is
  // missing.
  std::filesystem::remove(w.cache_path());
  ASSERT_TRUE(w.check("0.5.3"));
  EXPECT_EQ(w.check("0.5.3")->latest, "0.6.1") << "the second call reads the cache written by the first";
  // One fetch for the first check and one after the removal; the last check is served from the
  // cache.
  EXPECT_EQ(w.requests.size(), 2u);
}

TEST(Check, EqualOrOlderIsNoUpdate) {
  // The current 0.5.3a1 is compared with latest: a leading v is skipped, "1.0" parses to the zero
  // key, and "0.5.2-rc.9" gives the release key of 0.5.2, so none of these is newer.
  for (const char* latest : {"0.5.3a1", "0.5.2", "v0.5.3a1", "1.0", "0.5.2-rc.9"}) {
    World w;
    w.serve_json(manifest(latest, ""));
    EXPECT_EQ(w.check("0.5.3a1"), std::nullopt) << latest;
    EXPECT_EQ(w.cache()["update_available"], false) << latest;
  }
}

TEST(Check, NothingToCompare) {
  // A missing, empty or null latest leaves nothing to compare, which counts as no update and is
  // still cached.
  for (const json::Value& m : {json::Value::object(), manifest("", ""), json::Value{{"latest", nullptr}}}) {
    World w;
    w.serve_json(m);
    EXPECT_EQ(w.check("0.5.3a1"), std::nullopt) << m.dump();
    EXPECT_EQ(w.cache()["update_available"], false) << m.dump();
  }
}

TEST(Check, TheRequest) {
  World w;
  w.check("0.5.3a1");
  ASSERT_EQ(w.requests.size(), 1u);
  const http::Request& r = w.requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "https://releases.example.test/downloads/velmaris/versions.json");
  // The fetch is bounded by a three-second timeout and follows redirects.
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(3000));
  EXPECT_TRUE(r.follow_redirects);
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0].name, "Accept");
  EXPECT_EQ(r.headers[0].value, "application/json");
}

// --- the check: downloads -------------------------------------------------------------------

TEST(Check, DownloadFromTheEntryOfTheComparedVersion) {
  World w;
  // The download comes from the first entry whose tag equals the compared version: the 0.5.9 entry
  // is skipped and the second 0.6.0 entry is never used.
  w.serve_json(manifest("0.6.0", "0.6.0",
                        {entry("0.5.9", {{"linux", "https://dl.test/old"}}), entry("0.6.0", kDownloads),
                         entry("0.6.0", {{"linux", "https://dl.test/second"}})}));
  auto info = w.check("0.5.3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->download_url, "https://dl.test/linux");
}

TEST(Check, LeadingVMatchesBothWaysAndLatestKeepsItsForm) {
  {
    World w;
    // Leading v's are stripped from latest and from each tag before they are matched, but the
    // reported latest keeps the manifest's own text.
    w.serve_json(manifest("v0.6.0", "v0.6.0", {entry("0.6.0", kDownloads)}));
    auto info = w.check("0.5.3");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->latest, "v0.6.0");
    EXPECT_EQ(info->download_url, "https://dl.test/linux");
  }
  {
    World w;
    w.serve_json(manifest("0.6.0", "0.6.0", {entry("vv0.6.0", kDownloads)}));
    auto info = w.check("0.5.3");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->latest, "0.6.0");
    EXPECT_EQ(info->download_url, "https://dl.test/linux");
  }
}

TEST(Check, NoMatchingEntryOrAnEmptyUrlGivesNull) {
  {
    World w;
    // Neither entry matches: one has another tag and one has no tag, and the tagless entry is
    // skipped rather than rejected.
    w.serve_json(manifest("0.6.0", "0.6.0", {entry("0.6.1", kDownloads), json::Value{{"downloads", kDownloads}}}));
    auto info = w.check("0.5.3");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->download_url, std::nullopt);
  }
  World w;
  // The matching entry has an empty URL for this platform, so the result has no download even
  // though a macOS URL is present.
  w.serve_json(manifest("0.6.0", "0.6.0", {entry("0.6.0", {{"linux", ""}, {"macosX64", "https://dl.test/mac"}})}));
  auto info = w.check("0.5.3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->download_url, std::nullopt);
  EXPECT_TRUE(w.cache()["result"]["download_url"].is_null());
  // With no download URL the command text leaves out its direct-download line.
  EXPECT_EQ(update_command_text("0.5.3", info).find("Direct download"), std::string::npos);
}

TEST(Check, MacosIntelAndArm) {
  for (const auto& [machine, url] : std::vector<std::pair<std::string, std::string>>{
           {"x86_64", "https://dl.test/mac-x64"}, {"arm64", "https://dl.test/mac-arm"}}) {
    World w;
    // The machine alone decides which macOS download is used.
    w.platform = {"Darwin", machine};
    w.serve_json(manifest("0.6.0", "0.6.0", {entry("0.6.0", kDownloads)}));
    auto info = w.check("0.5.3");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->download_url, url) << machine;
  }
}

// --- the cache ------------------------------------------------------------------------------

TEST(Cache, WrittenCompactlyInMemberOrder) {
  World w;
  // A non-ASCII character in latest shows how the cache encodes such text.
  w.serve_json(json::Value{{"latest", "0.6.0é"}, {"versions", {entry("0.6.0é", kDownloads)}}, {"updated", "2026-01-02"}});
  ASSERT_TRUE(w.check("0.5.3"));
  EXPECT_EQ(vtest::read_file(w.cache_path()),
            R"({"update_available": true, "result": {"latest": "0.6.0\u00e9", "download_url": "https://dl.test/linux", )"
            R"("install_url": "https://releases.example.test/downloads/velmaris/install.sh", "updated": "2026-01-02"}, )"
            R"("checked_at": 1700000000.5})");
  // No temporary file left beside it.
  std::vector<std::string> names;
  // After the write only the cache file is in its folder, so nothing else written along the way is
  // left behind.
  for (const auto& e : std::filesystem::directory_iterator(w.cache_path().parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"update-check.json"});
}

TEST(Cache, UpdatedIsCarriedUnchanged) {
  World w;
  // updated may be any JSON value and is copied unchanged into the result and the cache.
  w.serve_json(json::Value{{"latest", "0.6.0"}, {"updated", {{"at", 1}}}});
  auto info = w.check("0.5.3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->updated, (json::Value{{"at", 1}}));
  EXPECT_EQ(w.cache()["result"]["updated"], (json::Value{{"at", 1}}));
  w.serve_json(json::Value{{"latest", "0.6.0"}});
  std::filesystem::remove(w.cache_path());
  // A manifest with no updated member gives an empty string.
  EXPECT_EQ(w.check("0.5.3")->updated, "");
}

TEST(Cache, UpdatedKeepsItsNumbersAsTheManifestWroteThem) {
  World w;
  // The numbers are written in the cache as the manifest wrote them: the integer beyond 64 bits is
  // not rounded and 1.50 keeps its trailing zero.
  w.serve(200, R"({"latest": "0.6.0", "updated": {"serial": 123456789012345678901234567890, "at": 1.50}})");
  ASSERT_TRUE(w.check("0.5.3"));
  const std::string text = vtest::read_file(w.cache_path());
  EXPECT_NE(text.find(R"("updated": {"serial": 123456789012345678901234567890, "at": 1.50}})"), std::string::npos)
      << text;
}

TEST(Cache, FreshNegativeIsNotFetchedAgain) {
  World w;
  w.write_cache(R"({"update_available": false, "checked_at": 1700000000.5})");
  // 23.99 hours is 86364 seconds, below the 86400-second limit, so the cached negative stands and
  // nothing is fetched.
  w.now = kNow + 23.99 * 3600;
  EXPECT_EQ(w.check("0.5.3a1"), std::nullopt);
  EXPECT_TRUE(w.requests.empty());
}

TEST(Cache, FreshPositiveIsReportedAsStored) {
  World w;
  w.write_cache(R"({"update_available": true, "result": {"latest": "0.5.3a1", "download_url": null, )"
                R"("install_url": "https://x.test/install.sh", "updated": ""}, "checked_at": 1700000000})");
  // The user has since installed that very release: still reported until the cache is old.
  auto info = w.check("0.5.3a1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest, "0.5.3a1");
  EXPECT_EQ(info->install_url, "https://x.test/install.sh");
  EXPECT_EQ(info->download_url, std::nullopt);
  EXPECT_TRUE(w.requests.empty());
}

TEST(Cache, FreshPositiveWithoutResultIsNothing) {
  World w;
  // A positive with no result member yields nothing and still counts as fresh, so no fetch
  // happens.
  w.write_cache(R"({"update_available": true, "checked_at": 1700000000})");
  EXPECT_EQ(w.check("0.5.3a1"), std::nullopt);
  EXPECT_TRUE(w.requests.empty());
}

TEST(Cache, StaleAfter24Hours) {
  World w;
  w.write_cache(R"({"update_available": false, "checked_at": 1700000000.5})");
  // 86400 seconds is not below the limit, so the cache is stale; the fetch rewrites checked_at
  // with the new time.
  w.now = kNow + 24 * 3600;  // exactly 24 hours: no longer below
  ASSERT_TRUE(w.check("0.5.3"));
  EXPECT_EQ(w.requests.size(), 1u);
  EXPECT_EQ(w.cache()["checked_at"], kNow + 24 * 3600);
}

TEST(Cache, FutureCheckedAtIsFresh) {
  World w;
  // A checked_at later than now gives a negative age, which is below 24 hours, so the entry counts
  // as fresh.
  w.write_cache(R"({"update_available": false, "checked_at": 1800000000})");
  EXPECT_EQ(load_update_cache(w.seams()), (json::Value{{"update_available", false}, {"checked_at", 1800000000}}));
  EXPECT_EQ(w.check("0.5.3"), std::nullopt);
  EXPECT_TRUE(w.requests.empty());
}

TEST(Cache, UnusableFilesGiveNothingAndAreRewritten) {
  // A checked_at that is not a number, a non-object, or text that does not parse makes the cache
  // unusable.
  for (const char* text : {R"({"update_available": false, "checked_at": "1700000000"})",  // not a number
                           R"({"update_available": false, "checked_at": null})",
                           R"({"update_available": false})",  // missing: 0, so stale
                           "not json", "[1, 2]", "", "\xFF"}) {
    World w;
    w.write_cache(text);
    EXPECT_EQ(load_update_cache(w.seams()), std::nullopt) << text;
    // The check then fetches the default manifest (0.6.0 against 0.5.3) and overwrites the bad
    // file with a positive result.
    ASSERT_TRUE(w.check("0.5.3")) << text;
    EXPECT_EQ(w.requests.size(), 1u) << text;
    EXPECT_EQ(w.cache()["update_available"], true) << text;
  }
}

TEST(Cache, UnreadableOrUnwritableIsIgnored) {
  World w;
  // A plain file where the .velmaris folder should be makes the cache neither readable nor
  // writable, yet the check still answers.
  w.dir.write(".velmaris", "a file where the folder should be");
  ASSERT_TRUE(w.check("0.5.3"));
  ASSERT_TRUE(w.check("0.5.3"));
  EXPECT_EQ(w.requests.size(), 2u) << "without a cache every check fetches";
}

TEST(Cache, NoHomeFetchesEveryTime) {
  World w;
  // With HOME gone and no account home there is no cache path, so nothing is remembered between
  // checks.
  w.vars.erase("HOME");
  ASSERT_TRUE(w.check("0.5.3"));
  ASSERT_TRUE(w.check("0.5.3"));
  EXPECT_EQ(w.requests.size(), 2u);
}

TEST(Cache, MakesTheConfigFolderWithParents) {
  World w;
  // The home folder does not exist yet; the write creates it and every missing parent.
  w.vars["HOME"] = (w.dir.path() / "new" / "home").string();
  ASSERT_TRUE(w.check("0.5.3"));
  EXPECT_TRUE(std::filesystem::is_regular_file(w.dir.path() / "new/home/.velmaris/update-check.json"));
}

// --- failures -------------------------------------------------------------------------------

TEST(Failure, NetworkDownCachesNoUpdateForADay) {
  World w;
  // A failed connection is cached as no update, so the site is not asked again for 24 hours.
  w.network_down();
  EXPECT_EQ(w.check("0.5.3a1"), std::nullopt);
  EXPECT_EQ(vtest::read_file(w.cache_path()), R"({"update_available": false, "checked_at": 1700000000.5})");
  EXPECT_EQ(update_command_text("0.5.3a1", std::nullopt), "Current: 0.5.3a1\nYou are running the latest version.\n");
  // The site now reports a newer release, but the cached negative hides it until it is stale.
  w.serve_json(manifest("9.9.9", "9.9.9"));  // the site is back
  w.now = kNow + 23 * 3600;
  EXPECT_EQ(w.check("0.5.3a1"), std::nullopt);
  EXPECT_EQ(w.requests.size(), 1u) << "no further request within 24 hours";
  // One second past 24 hours the cache is stale, so the next check fetches and finds 9.9.9.
  w.now = kNow + 24 * 3600 + 1;
  EXPECT_TRUE(w.check("0.5.3a1"));
  EXPECT_EQ(w.requests.size(), 2u);
}

TEST(Failure, ErrorStatusesAndBadBodies) {
  // Any status other than 200, even with a valid body, and any body that is not valid JSON text
  // gives a cached negative rather than an error.
  const std::vector<std::pair<long, std::string>> answers = {
      {500, R"({"latest": "9.9.9"})"}, {404, "not found"}, {304, ""}, {200, "not json"},
      {200, "\xEF\xBB\xBF{\"latest\": \"9.9.9\"}"},  // a byte-order mark, refused as json.loads does
      {200, "{\"latest\": \"9.9.9\xFF\"}"},           // not UTF-8
      {200, ""}};
  for (const auto& [status, body] : answers) {
    World w;
    w.serve(status, body);
    EXPECT_EQ(w.check("0.5.3a1"), std::nullopt) << status << " " << body;
    EXPECT_EQ(w.cache(), (json::Value{{"update_available", false}, {"checked_at", kNow}})) << status << " " << body;
  }
}

TEST(Failure, ManifestNestedTooDeeply) {
  World w;
  // 100000 levels of nesting is refused and handled like a bad body, with a cached negative.
  w.serve(200, R"({"latest": "0.6.0", "updated": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(w.check("0.5.3"), std::nullopt);
  EXPECT_EQ(w.cache()["update_available"], false);
  // Brackets inside strings do not count.
  World fine;
  // Brackets inside a string do not add depth, so this manifest is accepted.
  fine.serve(200, R"({"latest": "0.6.0", "updated": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})");
  ASSERT_TRUE(fine.check("0.5.3"));
  World nested;
  // 800 levels is accepted, so the depth limit lies somewhere between 800 and 100000.
  nested.serve(200, R"({"latest": "0.6.0", "updated": )" + std::string(800, '[') + std::string(800, ']') + "}");
  ASSERT_TRUE(nested.check("0.5.3"));
}

TEST(Failure, FetchThatThrows) {
  World w;
  Seams s = w.seams();
  // An exception from fetch is handled like a failed connection: no update, and a cached negative.
  s.fetch = [](const http::Request&) -> http::Outcome { throw std::runtime_error("boom"); };
  EXPECT_EQ(check_for_updates("0.5.3", s), std::nullopt);
  EXPECT_EQ(w.cache()["update_available"], false);
}

TEST(Failure, ManifestOfAnotherShapeThrowsAndWritesNoCache) {
  // Each manifest is valid JSON but has a member of the wrong type where the rules read it: a
  // top-level array or string, a numeric latest, versions that is not a list, entries that are not
  // objects, a numeric tag, or downloads that is a string.
  const std::vector<json::Value> shapes = {
      json::Value::array({1, 2}),
      json::Value("0.6.0"),
      json::Value{{"latest", 7}},
      json::Value{{"latest", "0.6.0"}, {"versions", {{"tag", "0.6.0"}}}},  // an object, not a list
      json::Value{{"latest", "0.6.0"}, {"versions", {"0.6.0"}}},            // entries not objects
      json::Value{{"latest", "0.6.0"}, {"versions", {{{"tag", 600}}}}},
      json::Value{{"latest", "0.6.0"}, {"versions", {entry("0.6.0", "https://dl.test")}}},
  };
  for (const json::Value& m : shapes) {
    World w;
    w.serve_json(m);
    // ManifestError propagates out of check_for_updates, and no cache file is written.
    EXPECT_THROW(w.check("0.5.3"), ManifestError) << m.dump();
    EXPECT_FALSE(w.cache_exists()) << m.dump();
  }
  // Shapes that the rules never reach are not looked at.
  World w;
  // latest 0.5.0 is older than 0.5.3, so versions is never read and its wrong type goes unnoticed.
  w.serve_json(json::Value{{"latest", "0.5.0"}, {"versions", "anything"}});
  EXPECT_EQ(w.check("0.5.3"), std::nullopt);
}

// --- switched off ---------------------------------------------------------------------------

TEST(SwitchedOff, NoUpdateCheckReadsAndWritesNothing) {
  World w;
  // The padded " 1 " is trimmed to "1" and switches the check off.
  w.vars["VELMARIS_NO_UPDATE_CHECK"] = " 1 ";
  // Even a fresh positive cache is not reported while the check is switched off.
  w.write_cache(R"({"update_available": true, "result": {"latest": "9", "install_url": "i"}, "checked_at": 1700000000})");
  EXPECT_EQ(w.check("0.5.3"), std::nullopt);
  EXPECT_TRUE(w.requests.empty());
  std::filesystem::remove(w.cache_path());
  EXPECT_EQ(w.check("0.5.3"), std::nullopt);
  // Switched off, the check neither fetches nor creates a cache.
  EXPECT_FALSE(w.cache_exists());
}

TEST(SwitchedOff, UpperCaseTrueDoesNotSwitchOff) {
  World w;
  // Upper-case TRUE is not one of the accepted values, so the check runs and fetches.
  w.vars["VELMARIS_NO_UPDATE_CHECK"] = "TRUE";
  EXPECT_TRUE(w.check("0.5.3"));
  EXPECT_EQ(w.requests.size(), 1u);
}

TEST(SwitchedOff, NoReleaseSite) {
  World w;
  // With no site from the variable, and no installation folder to look in, the check behaves as if
  // switched off: the cache is ignored and none is written.
  w.vars.erase("VELMARIS_RELEASE_SITE");
  w.write_cache(R"({"update_available": true, "result": {"latest": "9", "install_url": "i"}, "checked_at": 1700000000})");
  EXPECT_EQ(w.check("0.5.3"), std::nullopt);
  EXPECT_TRUE(w.requests.empty());
  std::filesystem::remove(w.cache_path());
  EXPECT_EQ(w.check("0.5.3"), std::nullopt);
  EXPECT_FALSE(w.cache_exists());
}

TEST(SwitchedOff, ReleaseSiteFromTheDeploymentFile) {
  World w;
  w.vars.erase("VELMARIS_RELEASE_SITE");
  // The deployment file beside the installation supplies the site when the variable is missing.
  w.installation = w.dir.path() / "bin";
  w.dir.write("bin/release-site", "https://deployed.test\n");
  auto info = w.check("0.5.3");
  ASSERT_TRUE(info);
  EXPECT_EQ(w.requests.at(0).url, "https://deployed.test/downloads/velmaris/versions.json");
  EXPECT_EQ(info->install_url, "https://deployed.test/downloads/velmaris/install.sh");
}

// --- over real HTTP -------------------------------------------------------------------------

TEST(OverHttp, ManifestFromALoopbackSite) {
  http::testing::LoopbackServer site(200, manifest("0.6.0", "0.6.0", {entry("0.6.0", kDownloads)}).dump());
  World w;
  w.vars["VELMARIS_RELEASE_SITE"] = site.base_url();
  Seams s = w.seams();
  // The real HTTP client replaces the scripted fetch, so the request goes over a socket to the
  // loopback site.
  s.fetch = http::perform;
  auto info = check_for_updates("0.5.3", s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->download_url, "https://dl.test/linux");
  auto got = site.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // The server sees only the path, so the manifest path comes from versions_url.
  EXPECT_EQ(got[0].target, "/downloads/velmaris/versions.json");
  EXPECT_EQ(got[0].headers["accept"], "application/json");
}

TEST(OverHttp, ErrorStatusFromALoopbackSite) {
  http::testing::LoopbackServer site(503, "busy");
  World w;
  w.vars["VELMARIS_RELEASE_SITE"] = site.base_url();
  Seams s = w.seams();
  s.fetch = http::perform;
  // A 503 from a real server gives the same cached negative as a scripted error status.
  EXPECT_EQ(check_for_updates("0.5.3", s), std::nullopt);
  EXPECT_EQ(w.cache()["update_available"], false);
}

TEST(OverHttp, StalledSiteTimesOutAfterThreeSeconds) {
  // The stalled site never answers, so only the three-second request timeout ends the fetch.
  http::testing::LoopbackServer site(200, "{}", /*stall=*/true);
  World w;
  w.vars["VELMARIS_RELEASE_SITE"] = site.base_url();
  Seams s = w.seams();
  s.fetch = http::perform;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_for_updates("0.5.3", s), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The bounds allow for scheduling delay around the 3000 ms timeout while still catching a
  // missing or much longer timeout.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  // A timeout is handled like a failed connection and cached as no update.
  EXPECT_EQ(w.cache(), (json::Value{{"update_available", false}, {"checked_at", kNow}}));
}

// --- texts ----------------------------------------------------------------------------------

UpdateInfo info_with(std::optional<std::string> download) {
  // Fixed latest, install URL and updated values; only the download URL varies between callers.
  return UpdateInfo{"0.6.0", std::move(download), "https://r.test/downloads/velmaris/install.sh", "2026"};
}

TEST(Texts, UpdateCommand) {
  // The direct-download line is written only when a download URL is present.
  EXPECT_EQ(update_command_text("0.5.3a1", info_with("https://dl.test/linux")),
            "Current: 0.5.3a1\n"
            "Latest:  0.6.0\n"
            "\n"
            "To update:\n"
            "  curl -fsSL https://r.test/downloads/velmaris/install.sh | bash\n"
            "\n"
            "Direct download: https://dl.test/linux\n");
  EXPECT_EQ(update_command_text("0.5.3a1", info_with(std::nullopt)),
            "Current: 0.5.3a1\n"
            "Latest:  0.6.0\n"
            "\n"
            "To update:\n"
            "  curl -fsSL https://r.test/downloads/velmaris/install.sh | bash\n");
  // With no update the text shows the current version and a one-line status.
  EXPECT_EQ(update_command_text("0.5.3a1", std::nullopt), "Current: 0.5.3a1\nYou are running the latest version.\n");
}

TEST(Texts, VersionNotice) {
  // The notice starts with a blank line, and with no update it is an empty string.
  EXPECT_EQ(version_notice_text(info_with("https://dl.test/linux")),
            "\nUpdate available: 0.6.0\n  curl -fsSL https://r.test/downloads/velmaris/install.sh | bash\n");
  EXPECT_EQ(version_notice_text(std::nullopt), "");
}

TEST(Texts, HookNotice) {
  const std::string text = hook_notice_text("0.5.3a1", info_with(std::nullopt));
  // "[Velmaris] " is 11 characters, so the second line is indented by 11 spaces.
  EXPECT_EQ(text, "[Velmaris] Update available: 0.6.0 (current: 0.5.3a1)\n           Run: velmaris update\n");
  // "Run:" stands under "Update".
  const std::size_t second = text.find('\n') + 1;
  // The column of "Run:" on the second line must equal the offset of "Update" on the first line,
  // which is 11.
  EXPECT_EQ(text.find("Run:", second) - second, text.find("Update"));
  EXPECT_EQ(hook_notice_text("0.5.3a1", std::nullopt), "");
}

TEST(Texts, StartupNotice) {
  // A single line with no trailing newline; with no update there is no notice at all.
  EXPECT_EQ(startup_notice_text("0.5.3a1", info_with(std::nullopt)),
            "Velmaris update available: 0.6.0 (current: 0.5.3a1)");
  EXPECT_EQ(startup_notice_text("0.5.3a1", std::nullopt), std::nullopt);
}

TEST(Texts, UpdateInfoRoundTrip) {
  const UpdateInfo info = info_with("https://dl.test/linux");
  // to_json and from_json round-trip with or without a download URL.
  EXPECT_EQ(UpdateInfo::from_json(info.to_json()), info);
  EXPECT_EQ(UpdateInfo::from_json(info_with(std::nullopt).to_json()), info_with(std::nullopt));
  // A value that is not an object, or an object lacking the required members, gives no UpdateInfo
  // rather than an error.
  EXPECT_EQ(UpdateInfo::from_json(json::Value("x")), std::nullopt);
  EXPECT_EQ(UpdateInfo::from_json(json::Value{{"latest", "1"}}), std::nullopt);
}

}  // namespace
}  // namespace velmaris::update
