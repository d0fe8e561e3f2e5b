/*
 * Maps a file read-only with POSIX open, fstat and mmap, then parses the safetensors layout: an
 * 8-byte little-endian header length, a JSON header, then the data section. Each tensor entry's
 * dtype, shape and offsets are checked against the element-size table and against the data
 * section's size, and the entry is stored as a span into the mapping. SafeTensors keeps the
 * MappedFile it parsed, so those spans stay valid as long as it lives. Failures come back as Error
 * values with a kind.
 */
#include "lib/embedding/safetensors.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace embedding {
namespace {

// Headers of real models are a few kilobytes to a few megabytes; a larger length is damage.
constexpr std::uint64_t kMaxHeader = 100u << 20;

struct DTypeName {
  const char* name;
  DType dtype;
  std::size_t size;
};
// Maps each header dtype name to its enum value and its element size in bytes; parse refuses any
// name not listed here.
constexpr DTypeName kDTypes[] = {
    {"F32", DType::f32, 4}, {"F16", DType::f16, 2},  {"BF16", DType::bf16, 2}, {"F64", DType::f64, 8},
    {"I64", DType::i64, 8}, {"I32", DType::i32, 4},  {"I16", DType::i16, 2},   {"I8", DType::i8, 1},
    {"U8", DType::u8, 1},   {"BOOL", DType::boolean, 1},
};

// Reads errno, so callers build the message before close() can change errno.
std::string os_error(const std::filesystem::path& path, const char* what) {
  return path.filename().string() + ": cannot " + what + ": " + std::strerror(errno);
}

}  // namespace

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing; permission and all other failures count as io.
    return Error{errno == ENOENT ? ErrorKind::missing : ErrorKind::io, os_error(path, "open")};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e{ErrorKind::io, os_error(path, "stat")};
    ::close(fd);
    return e;
  }
  // A directory or other non-regular file is refused as io before any mapping is tried.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{ErrorKind::io, path.filename().string() + ": not a regular file"};
  }
  MappedFile f;
  f.size_ = static_cast<std::size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file keeps a null pointer and size 0, and parse then
  // reports it as truncated.
  if (f.size_ > 0) {
    void* p = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      Error e{ErrorKind::io, os_error(path, "map")};
      ::close(fd);
      return e;
    }
    f.data_ = static_cast<const std::byte*>(p);
  }
  ::close(fd);
  return f;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The current mapping is released before this object takes the other's; the self check stops
    // self-assignment from unmapping the mapping still in use.
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

Result<SafeTensors> SafeTensors::open(const std::filesystem::path& path) {
  auto file = MappedFile::open(path);
  if (!file.ok()) return file.error();
  return parse(std::move(file).value(), path.filename().string());
}

Result<SafeTensors> SafeTensors::parse(MappedFile file, const std::string& name) {
  const auto bytes = file.bytes();
  auto bad = [&](std::string what) { return Error{ErrorKind::malformed, name + ": " + std::move(what)}; };
  if (bytes.size() < 8) return bad("truncated: " + std::to_string(bytes.size()) + " bytes, no header length");
  std::uint64_t header_size = 0;
  // The length is little-endian: byte 7 is shifted in first and byte 0 ends up lowest, so the
  // bytes 38 00 00 00 00 00 00 00 give 56.
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | std::to_integer<std::uint64_t>(bytes[static_cast<std::size_t>(i)]);
  // This runs before the size comparison, so an absurd length is named as such; for example, ff ff
  // ff ff ff ff ff 7f gives 9223372036854775807.
  if (header_size > kMaxHeader) return bad("header length " + std::to_string(header_size) + " is not plausible");
  if (header_size > bytes.size() - 8) {
    return bad("truncated: the header needs " + std::to_string(header_size) + " bytes, the file holds " +
               std::to_string(bytes.size() - 8) + " after the length");
  }
  const auto* header_begin = reinterpret_cast<const char*>(bytes.data() + 8);
  // With exceptions off, bad JSON comes back as a discarded value instead of being thrown.
  const auto header = nlohmann::json::parse(header_begin, header_begin + header_size, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return bad("the header is not a JSON object");
  const auto data = bytes.subspan(8 + header_size);

  SafeTensors st;
  for (const auto& [key, entry] : header.items()) {
    if (key == "__metadata__") continue;
    const std::string where = "tensor '" + key + "'";
    if (!entry.is_object()) return bad(where + " is not an object");
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
      return bad(where + " lacks dtype, shape or data_offsets");
    }
    TensorInfo t;
    t.dtype_name = dtype->get<std::string>();
    std::size_t element_size = 0;
    for (const auto& d : kDTypes) {
      if (t.dtype_name == d.name) t.dtype = d.dtype, element_size = d.size;
    }
    if (element_size == 0) return bad(where + " has the unknown dtype " + t.dtype_name);
    std::uint64_t count = 1;
    for (const auto& dim : *shape) {
      // Rejects negative numbers, floats and non-numbers; -3 is an integer but not an unsigned
      // one.
      if (!dim.is_number_unsigned()) return bad(where + " has a dimension that is not a non-negative integer");
      const auto d = dim.get<std::uint64_t>();
      // Keeps count times the largest element size (8) within 64 bits. For shape [2^40, 2^40],
      // count is 2^40 at the second dimension, which exceeds max/8/2^40 (about 2^21), so the
      // tensor is too large. A zero dimension skips the division and makes count 0.
      if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / 8 / d) return bad(where + " is too large");
      count *= d;
      t.shape.push_back(static_cast<std::int64_t>(d));
    }
    const auto& b = (*offsets)[0];
    const auto& e = (*offsets)[1];
    // begin may not pass end, so end - begin cannot wrap around.
    if (!b.is_number_unsigned() || !e.is_number_unsigned() || b.get<std::uint64_t>() > e.get<std::uint64_t>()) {
      return bad(where + " has invalid data_offsets");
    }
    const std::uint64_t begin = b.get<std::uint64_t>(), end = e.get<std::uint64_t>();
    // This check comes before the length match, so a range past the end of the data is reported as
    // truncation even if its length is also wrong.
    if (end > data.size()) {
      return bad("truncated: " + where + " ends at data byte " + std::to_string(end) + ", the file holds " +
                 std::to_string(data.size()));
    }
    if (end - begin != count * element_size) {
      return bad(where + " holds " + std::to_string(end - begin) + " bytes, its shape and dtype need " +
                 std::to_string(count * element_size));
    }
    t.data = data.subspan(begin, end - begin);
    st.tensors_.emplace(key, std::move(t));
  }
  // Moving the MappedFile hands over the pointer, not the bytes, so the spans taken above still
  // point into the mapping this object now owns.
  st.file_ = std::move(file);
  return st;
}

}  // namespace embedding
