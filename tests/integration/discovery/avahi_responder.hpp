#pragma once
// A standard mDNS responder on the test network: avahi-daemon run by tests/services/avahi.sh in
// the receiver namespace of tests/services/netns.sh (or in a namespace of one's choosing, such as
// one of tests/services/bridge.sh), publishing receivers as static services (the "_airplay._tcp"
// service, and "_raop._tcp" beside it when it has a TXT) on static host names. The daemon and its
// directory belong to this object: it is started by the constructor and stopped, its directory
// removed, by the destructor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

struct AvahiReceiver {
  std::string name = "Kitchen";  // the instance label of both services
  std::string device_id = "AA:BB:CC:DD:EE:FF";
  std::vector<std::string> airplay_txt = {"deviceid=AA:BB:CC:DD:EE:FF", "model=AudioAccessory5,1",
                                          "features=0x445F8A00"};
  std::vector<std::string> raop_txt = {"am=AudioAccessory5,1", "tp=UDP"};  // empty: no raop
  std::string host = "kitchen-pod.local";
  std::uint16_t port = 7000;
};

// Host name to IPv4 address (dotted decimal).
using AvahiHosts = std::map<std::string, std::string>;

class AvahiResponder {
 public:
  // Where a daemon runs, when not in tests/services/netns.sh's receiver namespace: the network
  // namespace, and the daemon's own host name, which daemons on one link must not share.
  struct Placement {
    std::string network_namespace;
    std::string host_name;
  };

  // Starts the daemon with these receivers and host names and waits until it has established
  // them all; throws std::runtime_error when it cannot.
  AvahiResponder(std::vector<AvahiReceiver> receivers, AvahiHosts hosts);
  AvahiResponder(std::vector<AvahiReceiver> receivers, AvahiHosts hosts, Placement placement);
  ~AvahiResponder();
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;

  // Publishes these instead and makes the daemon read them; the change reaches the network once
  // the daemon has probed and announced it. Only what changed is rewritten, so the daemon keeps
  // every other service registered as it was (and answers with it in the same place).
  void publish(std::vector<AvahiReceiver> receivers, AvahiHosts hosts);

  // How many services and host names the daemon has established so far (again after each
  // change), and a bounded wait until it has established at least `count`.
  std::size_t established() const;
  bool wait_established(std::size_t count, std::chrono::milliseconds limit) const;

  // The daemon's log so far, for failure messages.
  std::string log() const;

  // Ends the daemon with `signal` (SIGTERM: it says goodbye first; SIGKILL: it just goes) and
  // waits (bounded) until it is gone; throws std::runtime_error when it is not.
  void end_with(int signal);
  // Starts the daemon again with what it published last, and waits as the constructor does.
  void restart();

 private:
  AvahiResponder(std::vector<AvahiReceiver> receivers, AvahiHosts hosts,
                 std::optional<Placement> placement);
  void write_files(const std::vector<AvahiReceiver>& receivers, const AvahiHosts& hosts) const;
  void run_script(const std::string& action) const;

  std::string directory_;
  std::optional<Placement> placement_;
};

}  // namespace kestrune::testing
