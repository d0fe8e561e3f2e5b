/*
 * Turns the map of a ROUTE success into a RoutingTable: per-role address lists without duplicates
 * plus an expiry time. Parsing stops with a connection error at the first missing or mistyped
 * piece. Callers then ask fresh() whether the table can serve a read or a write, and shrink it
 * with forget() or forget_writer() as servers fail.
 */
#include "lib/bolt/routing.h"

#include <algorithm>

namespace bolt {

bool operator==(const Address& a, const Address& b) { return a.host == b.host && a.port == b.port; }

Result<Address> parse_address(std::string_view text) {
  // Reuse the URI grammar for host and port, then insist on an explicit port.
  const auto colon = text.rfind(':');
  // The last colon must follow any closing bracket: "[::1]" has its last colon inside the brackets
  // and is refused, "[::1]:7687" passes, and "db" with no colon fails here.
  const auto bracket = text.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return Error::connection("invalid server address '" + std::string(text) + "': no port");
  // The rest of the host and port syntax, including the port digits, is left to Uri::parse.
  auto uri = Uri::parse("bolt://" + std::string(text));
  if (!uri.ok()) return Error::connection("invalid server address '" + std::string(text) + "'");
  return uri->address;
}

Result<RoutingTable> RoutingTable::parse(const Map& success, Clock::time_point now) {
  const auto bad = [](const std::string& why) {
    return Error::connection("the server sent an unusable routing table: " + why);
  };
  const Value* rt_value = success.find("rt");
  const Map* rt = rt_value ? rt_value->get_if<Map>() : nullptr;
  if (rt == nullptr) return bad("no rt map");
  const Value* ttl_value = rt->find("ttl");
  const auto* ttl = ttl_value ? ttl_value->get_if<std::int64_t>() : nullptr;
  // A negative ttl is refused like a missing one.
  if (ttl == nullptr || *ttl < 0) return bad("no ttl");
  // A ttl of 300 gives expires = now + 300 s; a ttl of 0 gives a table that is already stale,
  // since fresh() treats now >= expires as expired.
  RoutingTable table;
  // TTLs beyond a year are clamped so that the time point cannot overflow.
  table.expires = now + std::chrono::seconds(std::min<std::int64_t>(*ttl, 365LL * 24 * 3600));
  // db is optional; a missing or non-string value leaves database empty.
  if (const Value* db = rt->find("db"))
    if (const auto* s = db->get_if<std::string>()) table.database = *s;
  const Value* servers_value = rt->find("servers");
  const List* servers = servers_value ? servers_value->get_if<List>() : nullptr;
  if (servers == nullptr) return bad("no servers list");
  for (const auto& entry : *servers) {
    const Map* server = entry.get_if<Map>();
    if (server == nullptr) return bad("a server entry is not a map");
    const Value* role_value = server->find("role");
    const auto* role = role_value ? role_value->get_if<std::string>() : nullptr;
    const Value* addresses_value = server->find("addresses");
    const List* addresses = addresses_value ? addresses_value->get_if<List>() : nullptr;
    if (role == nullptr || addresses == nullptr) return bad("a server entry lacks role or addresses");
    // Unknown roles such as BACKUP get no target list, but their addresses are still parsed below,
    // so a malformed one still rejects the whole table.
    std::vector<Address>* target = *role == "ROUTE"  ? &table.routers
                                   : *role == "READ"  ? &table.readers
                                   : *role == "WRITE" ? &table.writers
                                                      : nullptr;
    for (const auto& a : *addresses) {
      const auto* text = a.get_if<std::string>();
      if (text == nullptr) return bad("an address is not text");
      auto address = parse_address(*text);
      if (!address.ok()) return bad(address.error().message);
      // Duplicates within one role are skipped by host and port; the same address may still appear
      // under several roles.
      if (target && std::find(target->begin(), target->end(), address.value()) == target->end())
        target->push_back(std::move(address.value()));
    }
  }
  if (table.routers.empty()) return bad("no routers");
  if (table.readers.empty()) return bad("no readers");
  return table;
}

bool RoutingTable::fresh(AccessMode mode, Clock::time_point now) const {
  // Expiry is exclusive: with expires at now + 10 s, a call at exactly now + 10 s reports stale.
  if (now >= expires || routers.empty()) return false;
  return mode == AccessMode::read ? !readers.empty() : !writers.empty();
}

void RoutingTable::forget(const Address& address) {
  // Every copy is removed from each list; an absent address leaves the table unchanged.
  for (auto* list : {&routers, &readers, &writers})
    list->erase(std::remove(list->begin(), list->end(), address), list->end());
}

void RoutingTable::forget_writer(const Address& address) {
  writers.erase(std::remove(writers.begin(), writers.end(), address), writers.end());
}

}  // namespace bolt
