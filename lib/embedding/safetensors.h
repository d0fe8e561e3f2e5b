// Read-only, memory-mapped safetensors files: the header is parsed and checked against the
// file's size; tensor data is used in place, never copied or converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "lib/embedding/result.h"

namespace embedding {

/// A whole file mapped read-only. Move-only; the mapping ends with the object.
class MappedFile {
 public:
  /// Maps `path` (symbolic links followed). An empty file maps to an empty span.
  static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

enum class DType { f32, f16, bf16, f64, i64, i32, i16, i8, u8, boolean, other };

struct TensorInfo {
  DType dtype = DType::other;
  std::string dtype_name;             // as written in the header ("F32")
  std::vector<std::int64_t> shape;
  std::span<const std::byte> data;    // inside the mapping
};

/// A parsed safetensors file. Every tensor's byte range lies inside the file and matches its
/// dtype and shape; the map is by tensor name ("__metadata__" is not a tensor).
class SafeTensors {
 public:
  /// Maps and parses `path`. Fails, naming `path`'s file name, when the file is shorter than
  /// its header says, the header is not the JSON object of the format, or a tensor's offsets,
  /// shape or dtype are inconsistent with each other or with the file.
  static Result<SafeTensors> open(const std::filesystem::path& path);

  /// Parses a mapped file; `name` is used in error texts.
  static Result<SafeTensors> parse(MappedFile file, const std::string& name);

  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }

 private:
  MappedFile file_;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

}  // namespace embedding
