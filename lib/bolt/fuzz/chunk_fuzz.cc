// libFuzzer target: the chunk reader and the response state machine on arbitrary bytes.
//
// The first byte picks how the rest is split into reads; the messages must come out the same
// as when everything arrives at once, and the protocol state machine (and the routing-table
// reader behind ROUTE) must turn any stream into events or a clean violation.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/bolt/chunk.h"
#include "lib/bolt/protocol.h"
#include "lib/bolt/routing.h"

namespace {

std::vector<bolt::Bytes> read_all(std::span<const std::uint8_t> in, std::size_t step) {
  bolt::ChunkReader reader(1 << 20);
  std::vector<bolt::Bytes> out;
  for (std::size_t pos = 0; pos < in.size(); pos += step) {
    if (!reader.feed(in.subspan(pos, std::min(step, in.size() - pos))).ok()) break;
  }
  bolt::Bytes m;
  while (reader.next(m)) out.push_back(m);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = (data[0] % 17) + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (read_all(in, step) != read_all(in, in.size() + 1)) std::abort();

  // The same bytes as a server's answers to a pipeline of every kind of request.
  bolt::Protocol p({5, 8}, "fuzz:7687");
  bolt::HelloOptions hello;
  hello.platform = "fuzz";
  (void)p.hello(hello, {"u", "p"});
  (void)p.begin({});
  (void)p.run("RETURN 1", {}, {});
  (void)p.pull(-1);
  (void)p.commit();
  (void)p.reset();
  (void)p.route({}, {}, "neo4j");
  for (std::size_t pos = 0; pos < in.size(); pos += step) {
    if (!p.receive(in.subspan(pos, std::min(step, in.size() - pos))).ok()) break;
    for (;;) {
      auto e = p.next();
      if (!e.ok() || !e.value()) break;
      if (e.value()->kind != bolt::ResponseKind::success) continue;
      (void)bolt::summarize(e.value()->metadata);
      if (e.value()->request == bolt::Request::route)
        (void)bolt::RoutingTable::parse(e.value()->metadata, bolt::RoutingTable::Clock::now());
    }
    if (p.state() == bolt::ConnectionState::defunct) break;
  }
  return 0;
}
