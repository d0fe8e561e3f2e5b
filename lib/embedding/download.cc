/*
 * Puts the pinned model files into the cache's model folder. download_model resolves the folder
 * from the environment, opens or creates it, and skips each file already holding its pinned
 * digest. It fetches the rest into memory, each checked against its digest, and only after every
 * fetch succeeds writes them atomically. Any fetch failure therefore returns before a single
 * write. sha256_hex is the one-shot OpenSSL digest used both to test existing files and to check
 * downloads.
 */
#include "lib/embedding/download.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "lib/fs/fs.h"
#include "lib/http/http.h"

namespace embedding {
namespace {

namespace fs = std::filesystem;

std::string hub_url(const DownloadOptions& options, std::string_view file) {
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(kHubRepository) + "/resolve/" + options.revision + "/" + std::string(file);
}

// The model folder under the cache, made as needed; the cache folder itself is the user's and
// may be a link, the three folders below it are never entered through one.
Result<fsutil::Dir> open_model_dir(const fs::path& model_dir) {
  // The model folder sits three levels below the cache, so three parent steps give the cache
  // itself.
  const fs::path cache = model_dir.parent_path().parent_path().parent_path();
  std::error_code ec;
  // A failure here is not checked directly; it shows up as Dir::open failing below, with that
  // error's message.
  fs::create_directories(cache, ec);
  fsutil::Error error;
  std::optional<fsutil::Dir> dir = fsutil::Dir::open(cache, &error);
  // Each level is created or opened from its parent's handle. The loop stops at the first failure,
  // leaving dir empty and error set.
  for (const fs::path& name : {fs::path("velmaris"), fs::path("models"), model_dir.filename()}) {
    if (!dir) break;
    dir = dir->make_dir(name.string(), &error);
  }
  if (!dir) return Error{ErrorKind::io, "cannot open the model folder: " + error.message};
  return std::move(*dir);
}

// Whether the folder already holds `file` with its pinned digest (a link counts as no).
bool holds_pinned(const fsutil::Dir& dir, const ModelFile& file) {
  // Anything but a regular file, a link included, counts as not held and is fetched again.
  if (dir.stat(file.name).kind != fsutil::EntryKind::file) return false;
  std::string bytes;
  // Reading is bounded by the file's max_bytes; a larger or unreadable file also counts as not
  // held.
  if (!dir.read_file(file.name, bytes, file.max_bytes)) return false;
  return sha256_hex(bytes) == file.sha256;
}

Result<std::string> fetch(const ModelFile& file, const DownloadOptions& options) {
  velmaris::http::Request request;
  request.url = hub_url(options, file.name);
  request.follow_redirects = true;
  request.https_only = options.https_only;
  request.ca_file = options.ca_file;
  request.timeout = options.file_timeout;
  request.stall_timeout = options.stall_timeout;
  request.max_body_bytes = file.max_bytes;
  if (options.progress) {
    request.progress = [&](std::uint64_t received, std::uint64_t total) {
      options.progress(file.name, received, total);
      return true;
    };
  }
  velmaris::http::Outcome outcome = velmaris::http::perform(request);
  const std::string name(file.name);
  // Transport failures such as a time-out, a cut transfer or an oversize body become network
  // errors carrying the HTTP layer's message.
  if (!outcome.ok()) return Error{ErrorKind::network, name + ": download failed: " + outcome.error};
  if (outcome.response->status != 200) {
    return Error{ErrorKind::network, name + ": the model hub answered HTTP " + std::to_string(outcome.response->status) +
                                         " for " + request.url};
  }
  // The digest is checked before the body is returned, so no unchecked bytes reach the write
  // phase.
  if (const std::string got = sha256_hex(outcome.response->body); got != file.sha256) {
    return Error{ErrorKind::mismatch,
                 name + ": SHA-256 mismatch (expected " + std::string(file.sha256) + ", got " + got + ")"};
  }
  return std::move(outcome.response->body);
}

}  // namespace

// Each digest byte becomes two lower-case hex digits, high nibble first: 0xba gives "ba", so
// SHA-256's 32 bytes give 64 characters.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<fs::path> download_model(const Environment& env, const DownloadOptions& options) {
  Result<fs::path> model_dir = cache_model_dir(env);
  if (!model_dir) return model_dir.error();
  Result<fsutil::Dir> dir = open_model_dir(*model_dir);
  if (!dir) return dir.error();

  std::vector<std::pair<const ModelFile*, std::string>> fetched;
  for (const ModelFile& file : kModelFiles) {
    if (holds_pinned(*dir, file)) continue;
    Result<std::string> bytes = fetch(file, options);
    // The suffix is only true because writes happen in the second loop, after all fetches.
    if (!bytes) return Error{bytes.error().kind, bytes.error().message + "; nothing was written"};
    fetched.emplace_back(&file, std::move(bytes).value());
  }
  for (const auto& [file, bytes] : fetched) {
    // A failed write returns at once; files written before it in this loop stay written.
    if (fsutil::Status written = dir->write_file_atomic(file->name, bytes); !written) {
      return Error{ErrorKind::io, std::string(file->name) + ": " + written.error().message};
    }
  }
  return *model_dir;
}

}  // namespace embedding
