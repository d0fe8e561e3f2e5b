// libFuzzer target: the PackStream decoder on arbitrary bytes.
//
// Properties checked beyond "no crash, no undefined behaviour, no leak": whatever decodes
// re-encodes to bytes that decode and re-encode to the same bytes, and its JSON form can be
// written.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/bolt/packstream.h"
#include "lib/json/json.h"

namespace {

void check_round_trip(const bolt::Value& v) {
  for (auto dialect : {bolt::packstream::Dialect::bolt5, bolt::packstream::Dialect::bolt4}) {
    bolt::Bytes once;
    if (!bolt::packstream::encode(once, v, dialect).ok()) continue;  // e.g. a zoned form the dialect lacks
    auto again = bolt::packstream::decode_value(once);
    if (!again.ok()) std::abort();
    bolt::Bytes twice;
    if (!bolt::packstream::encode(twice, again.value(), dialect).ok() || twice != once) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto v = bolt::packstream::decode_value(in); v.ok()) {
    check_round_trip(v.value());
    (void)json::dumps(bolt::to_json(v.value()));
  }
  if (auto m = bolt::packstream::decode_message(in); m.ok()) {
    for (const auto& f : m.value().fields) check_round_trip(f);
  }
  return 0;
}
