// Discovery against a standard mDNS responder: avahi-daemon publishes receivers in the receiver
// namespace of tests/services/netns.sh, and the real kestrune binary scans from this one. The
// responder answers our query by legacy unicast: at most 512 bytes, records that do not fit left
// out, TTLs of at most 10 s and no cache-flush bits.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/discovery/avahi_responder.hpp"
#include "tests/integration/discovery/mdns_responder.hpp"
#include "tests/integration/discovery/scanned_devices.hpp"
#include "tests/integration/shell/process_harness.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const AvahiHosts kHosts = {{"kitchen-pod.local", "198.18.0.7"}};

class AvahiDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespaces";
    if (std::getenv("KESTRUNE_NETNS_RECEIVER") == nullptr) {
      GTEST_SKIP() << "not inside the test network namespaces (tests/services/netns.sh)";
    }
  }

  // A scan that must find exactly these devices, announced before its response.
  void expect_scan_finds(KestruneProcess& process, const std::string& id, int timeout_ms,
                         const std::vector<json>& expected) {
    ASSERT_TRUE(process.write_line(scan_command(id, timeout_ms)));
    const auto lines = lines_through_response(process, id);
    ASSERT_EQ(lines.size(), expected.size() + 1) << json(lines).dump();
    std::vector<json> announced;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_EQ(lines[i]["event"], "deviceDiscovered");
      announced.push_back(lines[i]["payload"]["device"]);
    }
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(devices_of_response(lines), expected);
  }
};

TEST_F(AvahiDiscovery, ReceiverIsFoundWithItsFields) {
  const AvahiReceiver kitchen;
  AvahiResponder avahi({kitchen}, kHosts);
  auto process = start_ready();
  expect_scan_finds(*process, "s1", 1000, {device_json(kitchen, "198.18.0.7", "0x445f8a00")});
  expect_orderly_end(*process, {shutdown_complete_line("stdin_eof", true)});
}

// The receiver changes its records while it is published; the renewals that follow hear the new
// ones, which replace the old: it is announced again with them and never expires.
struct ChangeCase {
  const char* name;
  std::function<void(AvahiReceiver&, AvahiHosts&)> change;
  json expected;  // the device after the change
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class AvahiChanges : public AvahiDiscovery, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(AvahiChanges, AreAnnouncedWithoutAnExpiry) {
  const ChangeCase& c = GetParam();
  AvahiReceiver kitchen;
  AvahiHosts hosts = kHosts;
  AvahiResponder avahi({kitchen}, hosts);
  auto process = start_ready();
  expect_scan_finds(*process, "s1", 1000, {device_json(kitchen, "198.18.0.7", "0x445f8a00")});

  c.change(kitchen, hosts);
  avahi.publish({kitchen}, hosts);
  const auto events = events_until(
      *process, [&](const json& e) { return e["payload"].value("device", json()) == c.expected; },
      3 * kLegacyTtl + kBusyMachine);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["payload"]["device"], c.expected) << "the change was never announced";
  for (const json& event : events) {
    EXPECT_EQ(event["event"], "deviceDiscovered") << event.dump();
  }
  expect_orderly_end(*process, {shutdown_complete_line("stdin_eof", true)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AvahiChanges,
    ::testing::Values(ChangeCase{"txt_value",
                                 [](AvahiReceiver& r, AvahiHosts&) {
                                   r.airplay_txt[2] = "features=0x445F8A01";
                                 },
                                 device_json(AvahiReceiver(), "198.18.0.7", "0x445f8a01")},
                      ChangeCase{"address",
                                 [](AvahiReceiver&, AvahiHosts& hosts) {
                                   hosts["kitchen-pod.local"] = "198.18.0.8";
                                 },
                                 device_json(AvahiReceiver(), "198.18.0.8", "0x445f8a00")}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(AvahiDiscovery, LargeTxtBesideTheRaopServiceIsFoundByAShortScan) {
  const AvahiReceiver kitchen = realistic_receiver("Kitchen", "AA:BB:CC:DD:EE:FF");
  ASSERT_GE(txt_bytes(kitchen.airplay_txt), 380U);
  AvahiResponder avahi({kitchen}, kHosts);
  auto process = start_ready();
  expect_scan_finds(*process, "s1", 1000, {device_json(kitchen, "198.18.0.7", nullptr)});
  expect_orderly_end(*process, {shutdown_complete_line("stdin_eof", true)});
}

TEST_F(AvahiDiscovery, FiveReceiversOnOneResponderAreAllFoundByOneScan) {
  std::vector<AvahiReceiver> receivers;
  std::vector<json> expected;
  for (const char* name : {"Kitchen", "Hall", "Study", "Den", "Attic"}) {
    const std::string id =
        std::string("AA:BB:CC:DD:EE:0") + static_cast<char>('1' + receivers.size());
    receivers.push_back(realistic_receiver(name, id));
    expected.push_back(device_json(receivers.back(), "198.18.0.7", nullptr));
  }
  AvahiResponder avahi(receivers, kHosts);
  auto process = start_ready();
  expect_scan_finds(*process, "s1", 3000, sorted_by_id(expected));
  expect_orderly_end(*process, {shutdown_complete_line("stdin_eof", true)});
}

TEST_F(AvahiDiscovery, WithdrawnReceiverExpiresWithinItsTtlAndTheGrace) {
  const AvahiReceiver kitchen;
  AvahiResponder avahi({kitchen}, kHosts);
  auto process = start_ready();
  expect_scan_finds(*process, "s1", 1000, {device_json(kitchen, "198.18.0.7", "0x445f8a00")});

  avahi.publish({}, kHosts);
  const auto withdrawn = Clock::now();
  const auto events = events_until(
      *process, [](const json& e) { return e["event"] == "deviceExpired"; },
      kLegacyTtl + kLongestGrace + kBusyMachine);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            (json{{"version", 1},
                  {"type", "event"},
                  {"event", "deviceExpired"},
                  {"payload",
                   {{"id", device_json(kitchen, "", nullptr)["id"]}, {"reason", "renewalMiss"}}}}));
  // The receiver was last heard before it was withdrawn, so it is given up on within its TTL and
  // the grace after that (and a busy machine's delay).
  EXPECT_LT(Clock::now() - withdrawn, kLegacyTtl + kLongestGrace + kBusyMachine);
  expect_orderly_end(*process, {shutdown_complete_line("stdin_eof", true)});
}

// Some host on the link answers the scan's query with more junk than a record cache holds, junk
// that lives a day: address records of hosts no SRV names and TXT records of instances no pointer
// names. A receiver that appears afterwards is listed by the next scan all the same, and the junk
// dropped shows as one line on standard error.
TEST_F(AvahiDiscovery, ReceiverAfterABurstOfLongLivedJunkIsFound) {
  AvahiResponder avahi({}, kHosts);
  const std::size_t established = avahi.established();
  const NetnsNetwork network = netns_network();
  MdnsResponder junk(network.receiver_namespace, network.receiver_address, FakeReceiverRecords());
  junk.set_mode(MdnsResponder::Mode::junk);
  static_assert(MdnsResponder::kJunkRecords > 2048);

  auto process = start_ready();
  ASSERT_TRUE(process->write_line(scan_command("s1", 3000)));
  EXPECT_EQ(devices_of_response(lines_through_response(*process, "s1")), std::vector<json>{});
  ASSERT_GE(junk.browse_queries().size(), 1U) << "no junk went out";
  junk.set_mode(MdnsResponder::Mode::silent);

  const AvahiReceiver kitchen;
  avahi.publish({kitchen}, kHosts);
  ASSERT_TRUE(avahi.wait_established(established + 1, 30s)) << avahi.log();
  expect_scan_finds(*process, "s2", 3000, {device_json(kitchen, "198.18.0.7", "0x445f8a00")});
  process->close_stdin();
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(process->remaining_lines(),
            std::vector<std::string>{shutdown_complete_line("stdin_eof", true)});
  // A line for each scan that dropped junk: the first for the burst, the second for the junk
  // the new receiver's records took the place of.
  std::istringstream stderr_lines(process->stderr_text());
  const std::regex dropped_line(
      R"(warning\[discovery_cache\]: dropped records no browsed service reaches, )"
      R"(the cache being full: owner_cache=(\d+) pass_cache=(\d+))");
  std::vector<std::pair<unsigned long, unsigned long>> dropped;
  for (std::string line; std::getline(stderr_lines, line);) {
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(line, counts, dropped_line)) << line;
    dropped.emplace_back(std::stoul(counts[1]), std::stoul(counts[2]));
  }
  ASSERT_GE(dropped.size(), 1U);
  EXPECT_LE(dropped.size(), 2U);
  EXPECT_GE(dropped[0].first, MdnsResponder::kJunkRecords - 2048U);
  EXPECT_GE(dropped[0].second, MdnsResponder::kJunkRecords - 2048U);
}

// One host serving 24 rooms publishes them all from one avahi-daemon, each with a TXT of about 380
// bytes and its raop service beside it. avahi answers a query from an ephemeral port (as ours
// are) with at most 512 bytes, always beginning with the same pointers, and ignores such a query
// when it carries known answers: no such query can learn the names past those that fit beside
// the first ones. A scan lists as far as that reaches (16 here, where the pointers again without
// the questions that make room for them reached 10), every field right, and the scans after it
// list the same; none of them is lost to the renewals, and one that is withdrawn still expires on
// the renewal schedule. A scan asks fewer than two queries per receiver it lists.
TEST_F(AvahiDiscovery, ManyReceiversOnOneResponderAreListedAndStay) {
  std::vector<AvahiReceiver> receivers;
  std::map<std::string, json> expected;  // by id
  for (int i = 0; i < 24; ++i) {
    char name[16];
    char id[32];
    std::snprintf(name, sizeof name, "Room %02d", i);
    std::snprintf(id, sizeof id, "AA:BB:CC:DD:EE:%02X", i);
    receivers.push_back(realistic_receiver(name, id));
    const json device = device_json(receivers.back(), "198.18.0.7", nullptr);
    expected[device["id"]] = device;
  }
  AvahiResponder avahi(receivers, kHosts);
  const NetnsNetwork network = netns_network();
  MdnsResponder listener(network.receiver_namespace, network.receiver_address,
                         FakeReceiverRecords());
  listener.set_mode(MdnsResponder::Mode::silent);
  auto process = start_ready();

  std::vector<std::vector<json>> listed;
  for (const char* id : {"s1", "s2", "s3"}) {
    const std::size_t asked_before = listener.queries().size();
    ASSERT_TRUE(process->write_line(scan_command(id, 3000)));
    const auto lines = lines_through_response(*process, id);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      ASSERT_EQ(lines[i]["event"], "deviceDiscovered") << lines[i].dump();
    }
    listed.push_back(devices_of_response(lines));
    for (const json& device : listed.back()) {
      ASSERT_TRUE(expected.contains(device["id"])) << device.dump();
      EXPECT_EQ(device, expected.at(device["id"]));
    }
    const std::size_t asked = listener.queries().size() - asked_before;
    EXPECT_LT(asked, 2 * listed.back().size()) << "queries of scan " << id;
  }
  EXPECT_GE(listed[0].size(), 16U);
  EXPECT_EQ(listed[1], listed[0]);
  EXPECT_EQ(listed[2], listed[0]);

  // The first receiver listed goes away; only it expires, with renewalMiss.
  const std::string gone = listed[0].front()["id"];
  std::vector<AvahiReceiver> staying;
  for (const AvahiReceiver& receiver : receivers) {
    if (device_json(receiver, "", nullptr)["id"] != gone) staying.push_back(receiver);
  }
  avahi.publish(staying, kHosts);
  const auto events = events_until(
      *process, [](const json& e) { return e["event"] == "deviceExpired"; },
      kLegacyTtl + kLongestGrace + kBusyMachine);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["payload"], (json{{"id", gone}, {"reason", "renewalMiss"}}));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "deviceDiscovered") << events[i].dump();
  }
  expect_orderly_end(*process, {shutdown_complete_line("stdin_eof", true)});
}

}  // namespace
}  // namespace kestrune::testing
