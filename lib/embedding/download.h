// Getting the all-MiniLM-L6-v2 files from a model hub into our cache folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/embedding/model_files.h"
#include "lib/embedding/result.h"

namespace embedding {

struct DownloadOptions {
  // The hub, e.g. "https://huggingface.co"; each file is fetched from
  // {base_url}/sentence-transformers/all-MiniLM-L6-v2/resolve/{revision}/{file name}.
  std::string base_url;
  std::string revision = "main";
  // Every request and redirect must be https://.
  bool https_only = true;
  // The CA certificates (PEM) the hub's certificate must chain to; empty: the system's.
  std::string ca_file;
  // A file whose bytes stop arriving for this long fails with a time-out.
  std::chrono::seconds stall_timeout{30};
  // The most one file may take, connecting included.
  std::chrono::seconds file_timeout{1800};
  // Told as a file's bytes arrive (received so far, total announced or 0); may be empty.
  std::function<void(std::string_view file, std::uint64_t received, std::uint64_t total)> progress;
};

/// The lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

/// Makes our cache's model folder (cache_model_dir) hold the three published files. A file
/// already there with its pinned SHA-256 is kept; the others are fetched, each within its
/// ModelFile::max_bytes, and checked against its pinned SHA-256. Only when every file is good
/// are the fetched ones written, each replaced atomically (temporary file, fsync, rename), so a
/// failure (HTTP status, time-out, cut transfer, oversize, digest mismatch) writes nothing. The
/// folders velmaris/models/all-MiniLM-L6-v2 under the cache are created as needed and never
/// entered through a symbolic link; a link at a file's name is replaced, its target untouched.
/// Returns the model folder.
Result<std::filesystem::path> download_model(const Environment& env, const DownloadOptions& options);

}  // namespace embedding
