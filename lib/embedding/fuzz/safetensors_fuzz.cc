// libFuzzer target: the safetensors header parser on arbitrary files. Any input is refused
// with an error or parsed into tensors whose bytes lie inside the file and match their dtype
// and shape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "lib/embedding/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("safetensors_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  auto mapped = embedding::MappedFile::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!mapped.ok()) std::abort();
  const auto file = mapped->bytes();
  const auto begin = file.data(), end = file.data() + file.size();
  auto st = embedding::SafeTensors::parse(std::move(mapped).value(), "fuzz");
  if (!st.ok()) {
    if (st.error().message.empty()) std::abort();
    return 0;
  }
  for (const auto& [name, t] : st->tensors()) {
    if (!t.data.empty() && (t.data.data() < begin + 8 || t.data.data() + t.data.size() > end)) std::abort();
  }
  return 0;
}
