/*
 * Implements the release check: version strings become comparable keys, a manifest entry yields
 * the platform's download, settings come from the environment and the installation, and outcomes
 * are kept in a per-user cache file. check_for_updates first resolves the release site and the
 * cache path, answers from the cache when it is fresh, and otherwise fetches the manifest through
 * the Seams fetch, compares its chosen version with the running one, and caches either "no update"
 * or the found UpdateInfo. Fetch and parse failures are cached as "no update"; a manifest of the
 * wrong shape throws ManifestError before anything is saved. The text functions only format an
 * UpdateInfo for the console and the server.
 */
#include "src/update/release_check.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/fs/fs.h"
#include "lib/text/python_text.h"
#include "src/config/installation.h"

namespace velmaris::update {
namespace {

// ASCII only: unlike std::isdigit it does not depend on the locale, so version parsing gives the
// same key everywhere.
bool is_digit(char c) { return c >= '0' && c <= '9'; }


// object.get(key) of Python: the member, or nullptr when absent.
const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Strips every leading "v", so "vv1.2.3" and "v1.2.3" both become "1.2.3"; the same helper is used
// for version parsing and for matching version tags, so a tag "v1.3.0" matches a compared version
// "1.3.0".
std::string_view without_leading_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

std::string lower(std::string_view s) { return ::text::ascii_lower(s); }

// Home of the real user id from the account database; an entry without a home directory, or with
// an empty one, counts as unknown.
std::optional<std::filesystem::path> passwd_home() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(entry->pw_dir);
}

// Fractional seconds, on the same scale as the cache's checked_at, so the age arithmetic in
// load_cache_at needs no conversion.
double system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

// A setting's value: surrounding whitespace and trailing "/" dropped; nothing when blank.
std::optional<std::string> site_value(std::string_view raw) {
  // Whitespace is stripped before slashes are dropped, and every trailing "/" goes, so a value
  // ending in "// " still loses both slashes and appending kVersionsPath never gives a double
  // slash.
  std::string_view v = ::text::strip(raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// The manifest's body as JSON, or nothing for anything Python's
// json.loads(body.decode("utf-8")) would refuse: ill-formed UTF-8, a leading byte-order mark,
// text that is not JSON.
std::optional<json::Value> parse_manifest(const std::string& body) {
  // rfind with position 0 can only match at the start, so this is a prefix test for the byte-order
  // mark.
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // "Unexpected UTF-8 BOM"
  // Python's parser gives up (RecursionError) near its recursion limit; the writer of the
  // cache, which carries `updated` unchanged, recurses too.
  if (json::nests_deeper_than(body, kMaxManifestNesting)) return std::nullopt;
  // The parser checks UTF-8 inside strings; any other non-ASCII byte is a syntax error. Numbers
  // stay as written, so `updated` reaches the cache exactly as the manifest has it.
  return json::parse_keeping_numbers(body);
}

}  // namespace

// --- version keys -------------------------------------------------------------------------

Natural Natural::from_digits(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  Natural n;
  // Only a canonical form is kept: "0007" becomes "7", "000" becomes "0" (the loop keeps one
  // digit) and "" becomes "0", which lets the defaulted == agree with operator<=>.
  n.digits_ = digits.empty() ? "0" : std::string(digits);
  return n;
}

// Correct only because both digit strings are canonical: a longer one is larger, e.g. "10" against
// "9" compares by size (2 > 1), where plain string comparison would put "10" first.
std::strong_ordering Natural::operator<=>(const Natural& other) const {
  if (digits_.size() != other.digits_.size()) return digits_.size() <=> other.digits_.size();
  return digits_ <=> other.digits_;
}

// Written like a Python tuple, e.g. "(1, 2, 3, 3, 0)" for a stable 1.2.3.
std::string VersionKey::text() const {
  return "(" + major.digits() + ", " + minor.digits() + ", " + patch.digits() + ", " + std::to_string(rank) +
         ", " + number.digits() + ")";
}

VersionKey parse_version(std::string_view text) {
  std::string_view s = without_leading_v(text);
  std::size_t pos = 0;
  // Advances pos over a run of ASCII digits; when required, an empty run fails, otherwise the
  // empty view comes back and from_digits reads it as 0.
  auto digits = [&](bool required) -> std::optional<std::string_view> {
    const std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (required && pos == start) return std::nullopt;
    return s.substr(start, pos - start);
  };
  auto dot = [&]() {
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      return true;
    }
    return false;
  };
  // The key every unparseable text gets: "dev" or "1.2" both give (0, 0, 0, 3, 0), a stable 0.0.0.
  const VersionKey no_match{0, 0, 0, kStableRank, 0};
  auto major = digits(true);
  // A dot is required after major and minor but not after patch, so "1.2" fails here while "1.2.3"
  // passes.
  if (!major || !dot()) return no_match;
  auto minor = digits(true);
  if (!minor || !dot()) return no_match;
  auto patch = digits(true);
  if (!patch) return no_match;

  VersionKey key{Natural::from_digits(*major), Natural::from_digits(*minor), Natural::from_digits(*patch),
                 kStableRank, 0};
  // Longer markers first, so "alpha2" is alpha 2 and not "a" followed by "lpha2".
  static constexpr std::pair<std::string_view, int> kMarkers[] = {
      {"alpha", 0}, {"a", 0}, {"beta", 1}, {"b", 1}, {"rc", 2}};
  // Only the text right after patch is tried: for "v1.2.3rc.4", rest is "rc.4", the marker rc
  // gives rank 2, the optional dot is consumed and "4" gives (1, 2, 3, 2, 4); for "1.2.3-beta"
  // rest starts with "-", so no marker matches and the key stays stable.
  const std::string_view rest = s.substr(pos);
  for (const auto& [marker, rank] : kMarkers) {
    if (rest.substr(0, marker.size()) != marker) continue;
    pos += marker.size();
    dot();
    key.rank = rank;
    // digits(false) never returns nullopt; with no digits after the marker the number is 0, so
    // "1.0.0a" and "1.0.0a0" give the same key.
    key.number = Natural::from_digits(*digits(false));
    break;
  }
  return key;
}

// --- platform ------------------------------------------------------------------------------

Platform current_platform() {
  // When uname fails the Platform is empty, matches none of the system names below, and so gives
  // no download URL.
  utsname name{};
  if (::uname(&name) != 0) return {};
  return {name.sysname, name.machine};
}

std::optional<std::string> get_platform_download_url(const json::Value& entry, const Platform& platform) {
  if (!entry.is_object()) throw ManifestError("a versions entry is not an object");
  const std::string system = lower(platform.system);
  const char* key = nullptr;
  // Names are compared lower-cased, so "Darwin" and "darwin" both select a macOS key; any arm64 or
  // aarch64 machine gets macosArm64, every other machine macosX64.
  if (system == "darwin") {
    const std::string machine = lower(platform.machine);
    key = (machine == "arm64" || machine == "aarch64") ? "macosArm64" : "macosX64";
  } else if (system == "linux") {
    key = "linux";
  } else if (system == "windows") {
    key = "windows";
  } else {
    return std::nullopt;
  }
  const json::Value* downloads = member(entry, "downloads");
  // A missing downloads member, or one json::truthy rejects, means no URL; only a truthy value
  // that is not an object throws.
  if (downloads == nullptr || !json::truthy(*downloads)) return std::nullopt;
  if (!downloads->is_object()) throw ManifestError("the downloads of a versions entry are not an object");
  const json::Value* url = member(*downloads, key);
  if (url == nullptr || !json::truthy(*url)) return std::nullopt;  // an empty URL counts as none
  if (!url->is_string()) throw ManifestError(std::string("the download URL ") + key + " is not text");
  return url->get<std::string>();
}

// --- UpdateInfo ----------------------------------------------------------------------------

json::Value UpdateInfo::to_json() const {
  json::Value v = json::Value::object();
  v["latest"] = latest;
  // An absent download URL is written as null, which from_json accepts, so a cached result reads
  // back as the same UpdateInfo.
  v["download_url"] = download_url ? json::Value(*download_url) : json::Value(nullptr);
  v["install_url"] = install_url;
  v["updated"] = updated;
  return v;
}

std::optional<UpdateInfo> UpdateInfo::from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* latest = member(value, "latest");
  const json::Value* install = member(value, "install_url");
  const json::Value* download = member(value, "download_url");
  if (latest == nullptr || !latest->is_string() || install == nullptr || !install->is_string()) return std::nullopt;
  if (download != nullptr && !download->is_null() && !download->is_string()) return std::nullopt;
  UpdateInfo info;
  info.latest = latest->get<std::string>();
  info.install_url = install->get<std::string>();
  // An empty download_url string reads back as none, matching get_platform_download_url, which
  // gives no URL for an empty one.
  if (download != nullptr && download->is_string() && !download->get<std::string>().empty()) {
    info.download_url = download->get<std::string>();
  }
  // Without `updated` the default "" stays, as in check_for_updates when the manifest lacks it.
  if (const json::Value* updated = member(value, "updated")) info.updated = *updated;
  return info;
}

// --- settings ------------------------------------------------------------------------------

Seams::Seams()
    : installation_directory(config::installation_directory),
      account_home(passwd_home),
      now(system_now),
      fetch(http::perform),
      platform(current_platform) {}

bool update_check_disabled(const config::Environment& env) {
  const std::optional<std::string> value = env.get(kNoUpdateCheckVariable);
  if (!value) return false;
  const std::string_view trimmed = ::text::strip(*value);
  // Only these two exact texts switch the check off: "TRUE", "yes" or "0" leave it on.
  return trimmed == "1" || trimmed == "true";
}

std::optional<std::string> read_release_site_file(const std::filesystem::path& dir) {
  return config::read_deployment_line(dir, kReleaseSiteFile);
}

std::optional<std::string> release_site(const Seams& seams) {
  // A set but blank variable falls through to the deployment file instead of switching the check
  // off.
  if (std::optional<std::string> env = seams.environment->get(kReleaseSiteVariable)) {
    if (std::optional<std::string> site = site_value(*env)) return site;
  }
  // installation_directory may be an empty std::function (a test seam); calling it would throw, so
  // it is tested first.
  if (!seams.installation_directory) return std::nullopt;
  // A blank first line gives nothing here; there is no further fallback.
  if (std::optional<std::string> line = read_release_site_file(seams.installation_directory())) {
    return site_value(*line);
  }
  return std::nullopt;
}

std::string versions_url(std::string_view site) { return std::string(site) + std::string(kVersionsPath); }
std::string install_url(std::string_view site) { return std::string(site) + std::string(kInstallPath); }

std::optional<std::filesystem::path> update_cache_path(const Seams& seams) {
  std::optional<std::filesystem::path> home;
  // An empty HOME counts as unset; account_home may be an empty std::function, in which case no
  // home is known.
  if (std::optional<std::string> env = seams.environment->get("HOME"); env && !env->empty()) {
    home = std::filesystem::path(*env);
  } else if (seams.account_home) {
    home = seams.account_home();
  }
  if (!home) return std::nullopt;
  return *home / kConfigDirName / kCacheFileName;
}

// --- the cache -----------------------------------------------------------------------------

namespace {

// The cache operations on a path resolved once, so that a check reads the environment only at
// its start (a check on a worker thread may still run while the process ends).
std::optional<json::Value> load_cache_at(const std::optional<std::filesystem::path>& path, double now) {
  // The whole read is wrapped so that any exception, from the file system or JSON access, simply
  // means no fresh cache.
  try {
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return std::nullopt;
    // The size is checked before reading, so a file over kMaxCacheBytes is never loaded into
    // memory.
    const std::uintmax_t size = std::filesystem::file_size(*path, ec);
    if (ec || size > kMaxCacheBytes) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The buffer is cut to what was actually read, in case the file shrank between file_size and
    // read.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    json::Value cache = json::Value::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (cache.is_discarded() || !cache.is_object()) return std::nullopt;
    double checked_at = 0;
    if (const json::Value* at = member(cache, "checked_at")) {
      if (at->is_boolean()) {
        // Booleans count as 1 or 0, as in Python where bool is an int; a missing checked_at stays
        // 0, so its age is decades and the cache is stale.
        checked_at = at->get<bool>() ? 1 : 0;
      } else if (at->is_number()) {
        checked_at = at->get<double>();
      } else {
        return std::nullopt;  // Python: unsupported operand type for -
      }
    }
    const double age_hours = (now - checked_at) / 3600.0;
    // The negated test makes a NaN age stale; a checked_at in the future gives a negative age,
    // which is fresh. Example: checked 90000 s ago is 25 hours, so stale.
    if (!(age_hours < UPDATE_CHECK_CACHE_HOURS)) return std::nullopt;
    return cache;
  } catch (...) {
    return std::nullopt;
  }
}

void save_cache_at(const std::optional<std::filesystem::path>& path, json::Value data, double now) {
  try {
    if (!path) return;
    std::error_code ec;
    // Without the folder the write cannot succeed, so a failure here ends the save silently.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return;
    // Set after the caller's members, so it overwrites any checked_at already in data.
    data["checked_at"] = now;
    // Rebuilt whenever lost, so not flushed: readers still never see a partial file.
    (void)fsutil::write_file_atomic(*path, json::dumps(data), fsutil::Durability::unflushed);
  } catch (...) {
    // A cache that cannot be written is ignored: the check then fetches every time.
  }
}

}  // namespace

std::optional<json::Value> load_update_cache(const Seams& seams) {
  std::optional<std::filesystem::path> path;
  try {
    // Resolving the path can throw (e.g. from a seam); that counts as no cache rather than an
    // error.
    path = update_cache_path(seams);
  } catch (...) {
    return std::nullopt;
  }
  return load_cache_at(path, seams.now());
}

void save_update_cache(json::Value data, const Seams& seams) {
  std::optional<std::filesystem::path> path;
  try {
    path = update_cache_path(seams);
  } catch (...) {
    return;
  }
  save_cache_at(path, std::move(data), seams.now());
}

// --- the check -----------------------------------------------------------------------------

std::optional<UpdateInfo> check_for_updates(std::string_view current_version, const Seams& seams) {
  // Everything read from the environment and the installation is read here, first.
  if (update_check_disabled(*seams.environment)) return std::nullopt;
  // Returns before the cache path is resolved, so a check without a release site reads and writes
  // no cache.
  const std::optional<std::string> site = release_site(seams);
  if (!site) return std::nullopt;  // no release site: switched off as well
  std::optional<std::filesystem::path> cache_path;
  try {
    cache_path = update_cache_path(seams);
  } catch (...) {
    cache_path.reset();  // no usable home: no cache
  }
  // now() is called at save time, so checked_at is when the outcome was stored, after the fetch.
  auto save = [&](json::Value data) { save_cache_at(cache_path, std::move(data), seams.now()); };
  auto save_no_update = [&] { save(json::Value{{"update_available", false}}); };

  // A fresh cache answers without fetching; a malformed `result` makes from_json give nothing, and
  // that stands until the cache goes stale.
  if (std::optional<json::Value> cached = load_cache_at(cache_path, seams.now())) {
    const json::Value* available = member(*cached, "update_available");
    if (available == nullptr || !json::truthy(*available)) return std::nullopt;
    const json::Value* result = member(*cached, "result");
    if (result == nullptr) return std::nullopt;
    return UpdateInfo::from_json(*result);  // as stored, not compared again
  }

  http::Request request;
  request.url = versions_url(*site);
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "velmaris/" + std::string(current_version)}};
  request.timeout = kFetchTimeout;
  request.max_body_bytes = kMaxManifestBytes;
  request.follow_redirects = true;
  std::optional<json::Value> manifest;
  try {
    const http::Outcome outcome = seams.fetch(request);
    // Only a successful outcome with a 2xx status is parsed; anything else, or an exception from
    // fetch, leaves manifest empty.
    if (outcome.ok() && outcome.response->status >= 200 && outcome.response->status < 300) {
      manifest = parse_manifest(outcome.response->body);
    }
  } catch (...) {
    manifest.reset();
  }
  // Failure is cached as "no update", so for 24 hours no new fetch is tried.
  if (!manifest) {
    save_no_update();
    return std::nullopt;
  }
  // This and the other ManifestError throws below come before any save, so the next check fetches
  // again.
  if (!manifest->is_object()) throw ManifestError("the release manifest is not an object");

  const VersionKey current = parse_version(current_version);
  // A pre-release user compares against `latest`; a stable user against `latestStable` when it is
  // truthy, else `latest`. For "1.0.0rc1" the rank is 2, so `latest` is used.
  const bool prerelease = current.rank < kStableRank;
  const json::Value empty = "";  // a missing member reads as empty text
  const json::Value* latest = member(*manifest, "latest");
  const json::Value* stable = member(*manifest, "latestStable");
  if (latest == nullptr) latest = &empty;
  if (stable == nullptr) stable = &empty;
  const json::Value& compared = prerelease ? *latest : (json::truthy(*stable) ? *stable : *latest);
  if (!json::truthy(compared)) {
    save_no_update();
    return std::nullopt;
  }
  if (!compared.is_string()) throw ManifestError("the compared version of the release manifest is not text");
  const std::string compared_text = compared.get<std::string>();
  // Example: running "1.2.3" against "v1.3.0" gives (1, 3, 0, 3, 0) > (1, 2, 3, 3, 0), an update;
  // running "1.0.0rc2" against "1.0.0" gives rank 3 > 2, also an update.
  if (parse_version(compared_text) <= current) {
    save_no_update();
    return std::nullopt;
  }

  std::optional<std::string> download_url;
  if (const json::Value* versions = member(*manifest, "versions"); versions != nullptr && json::truthy(*versions)) {
    if (!versions->is_array()) throw ManifestError("the versions of the release manifest are not a list");
    const std::string_view wanted = without_leading_v(compared_text);
    // The first entry whose tag matches decides the URL and ends the loop; entries before it are
    // still checked for shape and throw, entries after it are never read.
    for (const json::Value& entry : *versions) {
      if (!entry.is_object()) throw ManifestError("a versions entry is not an object");
      const json::Value* tag = member(entry, "tag");
      if (tag != nullptr && !tag->is_string()) throw ManifestError("the tag of a versions entry is not text");
      const std::string tag_text = tag != nullptr ? tag->get<std::string>() : std::string();
      if (without_leading_v(tag_text) != wanted) continue;
      download_url = get_platform_download_url(entry, seams.platform());
      break;
    }
  }

  UpdateInfo info;
  info.latest = compared_text;
  info.download_url = std::move(download_url);
  info.install_url = install_url(*site);
  if (const json::Value* updated = member(*manifest, "updated")) info.updated = *updated;
  // The result is cached with update_available true, which the cache branch above returns without
  // comparing again.
  save(json::Value{{"update_available", true}, {"result", info.to_json()}});
  return info;
}

// --- texts ---------------------------------------------------------------------------------

std::string update_command_text(std::string_view version, const std::optional<UpdateInfo>& info) {
  std::string out = "Current: " + std::string(version) + "\n";
  if (!info) return out + "You are running the latest version.\n";
  // The two spaces after "Latest:" line its value up with the "Current:" line.
  out += "Latest:  " + info->latest + "\n\nTo update:\n  curl -fsSL " + info->install_url + " | bash\n";
  if (info->download_url) out += "\nDirect download: " + *info->download_url + "\n";
  return out;
}

std::string version_notice_text(const std::optional<UpdateInfo>& info) {
  if (!info) return "";
  return "\nUpdate available: " + info->latest + "\n  curl -fsSL " + info->install_url + " | bash\n";
}

std::string hook_notice_text(std::string_view version, const std::optional<UpdateInfo>& info) {
  if (!info) return "";
  // The continuation line is indented by eleven spaces, the width of "[Velmaris] ", so "Run:"
  // lines up under "Update".
  return "[Velmaris] Update available: " + info->latest + " (current: " + std::string(version) +
         ")\n           Run: velmaris update\n";
}

std::optional<std::string> startup_notice_text(std::string_view version, const std::optional<UpdateInfo>& info) {
  if (!info) return std::nullopt;
  return "Velmaris update available: " + info->latest + " (current: " + std::string(version) + ")";
}

}  // namespace velmaris::update
