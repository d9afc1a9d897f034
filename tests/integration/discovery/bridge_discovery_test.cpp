// Discovery on a link shared by separate receivers, as in a home of single speakers: each is an
// avahi-daemon in a network namespace of its own on the bridge of tests/services/bridge.sh, and
// the real kestrune binary scans from the discovery namespace.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/integration/discovery/avahi_responder.hpp"
#include "tests/integration/discovery/mdns_responder.hpp"
#include "tests/integration/discovery/scanned_devices.hpp"
#include "tests/integration/shell/process_harness.hpp"

namespace kestrune::testing {
namespace {

using nlohmann::json;

// What tests/services/bridge.sh tells the test about the receivers' namespaces.
struct BridgeNetwork {
  std::vector<std::string> namespaces;
  std::vector<std::string> addresses;  // dotted decimal, in the same order
  std::string local_address;
};

std::vector<std::string> words_of(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

BridgeNetwork bridge_network() {
  BridgeNetwork network;
  network.namespaces = words_of(std::getenv("KESTRUNE_BRIDGE_NAMESPACES"));
  network.addresses = words_of(std::getenv("KESTRUNE_BRIDGE_ADDRESSES"));
  const char* local = std::getenv("KESTRUNE_NETNS_LOCAL_ADDRESS");
  network.local_address = local == nullptr ? "" : local;
  return network;
}

std::array<std::uint8_t, 4> address_bytes(const std::string& dotted) {
  std::array<std::uint8_t, 4> bytes{};
  unsigned parts[4] = {};
  if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) {
    throw std::runtime_error("not an IPv4 address: " + dotted);
  }
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(parts[i]);
  return bytes;
}

class BridgeDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespaces";
    if (network_.namespaces.empty()) {
      GTEST_SKIP() << "not on the test bridge (tests/services/bridge.sh)";
    }
    ASSERT_EQ(network_.addresses.size(), network_.namespaces.size());
  }

  // The receiver that the daemon in namespace `i` publishes, on a host of its own. The host's
  // address is not the namespace's own, which the daemon publishes for its own host name.
  static std::string host_address(std::size_t i) { return "198.18.0." + std::to_string(100 + i); }
  static AvahiReceiver receiver(std::size_t i) {
    char name[16];
    char id[32];
    std::snprintf(name, sizeof name, "Room %02zu", i);
    std::snprintf(id, sizeof id, "AA:BB:CC:DD:EE:%02zX", i);
    AvahiReceiver r = realistic_receiver(name, id);
    r.host = "room-" + std::to_string(i) + ".local";
    return r;
  }
  std::unique_ptr<AvahiResponder> start_responder(std::size_t i) const {
    const AvahiReceiver r = receiver(i);
    return std::make_unique<AvahiResponder>(
        std::vector<AvahiReceiver>{r}, AvahiHosts{{r.host, host_address(i)}},
        AvahiResponder::Placement{network_.namespaces[i], "kestrune-rx-" + std::to_string(i)});
  }

  const BridgeNetwork network_ = bridge_network();
};

// Eight or more speakers on one link are all listed by one scan, every field right. One of them
// stops with SIGTERM (its goodbyes go to port 5353, which discovery does not listen on) and one
// is killed: both leave through the renewal schedule, with renewalMiss, and no other receiver
// leaves; both are listed again, with the same ids, once they are back.
TEST_F(BridgeDiscovery, EveryResponderIsListedLeavesAndComesBack) {
  const std::size_t count = network_.namespaces.size();
  ASSERT_GE(count, 8U);
  std::vector<std::future<std::unique_ptr<AvahiResponder>>> starting;
  for (std::size_t i = 0; i < count; ++i) {
    starting.push_back(std::async(std::launch::async, [this, i] { return start_responder(i); }));
  }
  std::vector<std::unique_ptr<AvahiResponder>> responders;
  for (auto& started : starting) responders.push_back(started.get());
  std::vector<json> expected;
  for (std::size_t i = 0; i < count; ++i) {
    expected.push_back(device_json(receiver(i), host_address(i), nullptr));
  }
  expected = sorted_by_id(expected);
  // Hears every query on the link; those from discovery's address are ours.
  MdnsResponder listener(network_.namespaces[0], address_bytes(network_.addresses[0]),
                         FakeReceiverRecords());
  listener.set_mode(MdnsResponder::Mode::silent);
  const auto ours = [&] {
    std::size_t asked = 0;
    for (const auto& query : listener.queries()) {
      asked += query.source == address_bytes(network_.local_address) ? 1 : 0;
    }
    return asked;
  };

  auto process = start_ready();
  ASSERT_TRUE(process->write_line(scan_command("s1", 3000)));
  const auto lines = lines_through_response(*process, "s1");
  ASSERT_EQ(lines.size(), count + 1) << json(lines).dump();
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(lines[i]["event"], "deviceDiscovered");
    EXPECT_EQ(lines[i]["payload"]["device"], expected[i]);
  }
  EXPECT_EQ(devices_of_response(lines), expected);
  EXPECT_LT(ours(), 2 * count) << "queries sent by the scan";

  const std::string stopped = device_json(receiver(2), "", nullptr)["id"];
  const std::string killed = device_json(receiver(5), "", nullptr)["id"];
  responders[2]->end_with(SIGTERM);
  responders[5]->end_with(SIGKILL);
  std::set<std::string> expired;
  const auto events = events_until(
      *process,
      [&](const json& e) {
        if (e["event"] != "deviceExpired") return false;
        EXPECT_EQ(e["payload"]["reason"], "renewalMiss") << e.dump();
        expired.insert(e["payload"]["id"].get<std::string>());
        return expired.size() == 2;
      },
      kLegacyTtl + kLongestGrace + kBusyMachine);
  EXPECT_EQ(expired, (std::set<std::string>{stopped, killed}));
  for (const json& event : events) {
    if (event["event"] == "deviceDiscovered") {
      EXPECT_NE(event["payload"]["device"]["id"], stopped);
      EXPECT_NE(event["payload"]["device"]["id"], killed);
    }
  }

  auto stopped_back = std::async(std::launch::async, [&] { responders[2]->restart(); });
  auto killed_back = std::async(std::launch::async, [&] { responders[5]->restart(); });
  stopped_back.get();
  killed_back.get();
  ASSERT_TRUE(process->write_line(scan_command("s2", 3000)));
  EXPECT_EQ(devices_of_response(lines_through_response(*process, "s2")), expected);
  expect_orderly_end(*process, {shutdown_complete_line("stdin_eof", true)});
}

}  // namespace
}  // namespace kestrune::testing
