/*
 * Tests RecordStandings, which grades a record key by how it links to the cache, to the batch
 * being ingested, and to a set of held keys. A pointer of a browsed service type is reached. An
 * instance's TXT or SRV is reached when a cached or batched pointer with a lifetime names it, and
 * a host's address is reached when a reached SRV names the host. Records of a published device
 * whose key is not itself held are known, held keys are held, and everything else is unreached.
 */
#include "discovery/record_standing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/mdns_message.hpp"
#include "tests/support/dns_message_builder.hpp"
#include "tests/unit/discovery/discovery_test_support.hpp"

namespace kestrune::discovery {
namespace {

using testing::DnsMessageBuilder;

const platform::Ipv4InterfaceAddress kLink = lan_interface({192, 168, 1, 10});

std::vector<MdnsRecord> records_of(const DnsMessageBuilder& builder) {
  auto records = decode_mdns_message(builder.bytes());
  EXPECT_TRUE(records);
  return records ? std::move(*records) : std::vector<MdnsRecord>{};
}

// Expects exactly one record and falls back to a default key, so a bad builder fails the test
// instead of indexing an empty vector.
RecordKey key_of(const DnsMessageBuilder& one_record) {
  const auto records = records_of(one_record);
  EXPECT_EQ(records.size(), 1U);
  return records.empty() ? RecordKey{} : record_cache_key(records[0], kLink);
}

TEST(RecordStanding, FollowsPointersToInstancesAndSrvTargetsToHosts) {
  // Cached: the kitchen pointer and its SRV; in the batch: the hall pointer and its SRV. The den
  // is published: its keys are held.
  DiscoveryCache cache;
  // The cached side: a pointer and an SRV for kitchen, ingested at time zero.
  ingest_mdns_records(cache,
                      records_of(DnsMessageBuilder()
                                     .ptr("_airplay._tcp.local", "Kitchen._airplay._tcp.local")
                                     .srv("Kitchen._airplay._tcp.local", 7000, "kitchen.local")),
                      OwnerTime{}, kLink);
  // The batched side: hall is reachable through its own type's pointer and SRV, while Gone's only
  // pointer is a TTL-0 goodbye.
  const std::vector<MdnsRecord> batch =
      records_of(DnsMessageBuilder()
                     .ptr("_raop._tcp.local", "AABB@Hall._raop._tcp.local")
                     .srv("AABB@Hall._raop._tcp.local", 7000, "hall.local")
                     .ptr("_airplay._tcp.local", "Gone._airplay._tcp.local", 0)
                     .srv("Gone._airplay._tcp.local", 7000, "gone.local"));
  const RecordKey den_txt = key_of(DnsMessageBuilder().txt("Den._airplay._tcp.local", {"a=1"}));
  // Den's pointer, TXT and SRV are held but not its address; den.local still counts as a published
  // host because the held SRV names it.
  const RecordKeySet held = {
      key_of(DnsMessageBuilder().ptr("_airplay._tcp.local", "Den._airplay._tcp.local")), den_txt,
      key_of(DnsMessageBuilder().srv("Den._airplay._tcp.local", 7000, "den.local"))};
  const RecordStandings standings(cache.records, batch, held);

  struct Case {
    const char* title;
    DnsMessageBuilder record;
    RecordStanding standing;
  };
  // "_http._tcp.local" is not among the types whose pointers make an instance reached. Gone's TXT
  // and the host gone.local stay unreached because a goodbye pointer reaches nothing.
  const Case cases[] = {
      {"a browsed type's pointer, to anything",
       std::move(DnsMessageBuilder().ptr("_airplay._tcp.local", "New._airplay._tcp.local")),
       RecordStanding::reached},
      {"another type's pointer",
       std::move(DnsMessageBuilder().ptr("_http._tcp.local", "Kitchen._airplay._tcp.local")),
       RecordStanding::unreached},
      {"a cached instance's TXT",
       std::move(DnsMessageBuilder().txt("Kitchen._airplay._tcp.local", {"a=1"})),
       RecordStanding::reached},
      {"an instance the batch names",
       std::move(DnsMessageBuilder().txt("AABB@Hall._raop._tcp.local", {"a=1"})),
       RecordStanding::reached},
      {"an instance whose pointer says goodbye",
       std::move(DnsMessageBuilder().txt("Gone._airplay._tcp.local", {"a=1"})),
       RecordStanding::unreached},
      {"a TXT no pointer names",
       std::move(DnsMessageBuilder().txt("Nobody._airplay._tcp.local", {"a=1"})),
       RecordStanding::unreached},
      {"a cached SRV's host", std::move(DnsMessageBuilder().a("kitchen.local", {10, 0, 0, 1})),
       RecordStanding::reached},
      {"a host the batch's SRV names",
       std::move(DnsMessageBuilder().a("hall.local", {10, 0, 0, 2})), RecordStanding::reached},
      {"a host only an unreached SRV names",
       std::move(DnsMessageBuilder().a("gone.local", {10, 0, 0, 3})), RecordStanding::unreached},
      {"a host no SRV names", std::move(DnsMessageBuilder().a("j000001.local", {10, 0, 0, 4})),
       RecordStanding::unreached},
      {"a published instance's new TXT, before its pointer",
       std::move(DnsMessageBuilder().txt("Den._airplay._tcp.local", {"a=2"})),
       RecordStanding::known},
      {"a published host's new address",
       std::move(DnsMessageBuilder().a("den.local", {10, 0, 0, 5})), RecordStanding::known},
      {"a published device's own record",
       std::move(DnsMessageBuilder().txt("Den._airplay._tcp.local", {"a=1"})),
       RecordStanding::held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each key is built against kLink, the interface the standings were computed with.
    EXPECT_EQ(standings.of(key_of(c.record)), c.standing);
  }
}

}  // namespace
}  // namespace kestrune::discovery
