#pragma once
// The follow-up queries of a browse pass. A responder may leave records out of its answer (one
// that answers legacy-unicast queries with at most 512 bytes drops what does not fit, without
// the truncation bit), so within a pass each socket that heard answers asks again, from that
// socket, for what a receiver is listed by and the pass has not heard yet:
// - for each "_airplay._tcp.local" instance, its TXT record, and once its pointer has come, its
//   SRV record; for each host those SRV records name, its address records on that socket's
//   interface: one question each, once a pass. The instances include those the owner already
//   knows on that interface (seed), asked for directly, so that a later pass does not wait to
//   rediscover them through pointers;
// - the "_airplay._tcp.local" pointers again: once, and again whenever more instances have been
//   heard since. The pointer question comes after questions for the records a responder puts
//   beside the pointers this pass has heard (their SRV records, the TXT of the first two, which a
//   reply still nearly empty has room for, the first hosts' addresses), with the names written
//   as the pointers gave them: a responder that answers with each pointer's records beside it
//   then counts those as asked for, to be written last if there is room, and can point to the
//   questions' names, so that a reply of 512 bytes has room for more pointers.
// "_raop._tcp.local" records are taken when answers bring them, never asked for: a receiver is
// listed through its "_airplay._tcp.local" instance, which its raop twin only fills in.
// Each round asks the records first and keeps its last query for the pointers when they are due.
// So a pass asks only while its answers still bring new names or missing records. Each socket has
// its own budget: a base, and more for each name it has learned, up to a bound; at most
// kMaxFollowUpsPerRound go out per socket each time answers pause. What is remembered per socket is
// bounded too, so a responder that keeps inventing names cannot make a pass ask without end.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/browse_query.hpp"
#include "discovery/discovery_cache.hpp"
#include "discovery/keyed_hash.hpp"
#include "discovery/mdns_record.hpp"
#include "platform/interface_addresses.hpp"

namespace kestrune::discovery {

inline constexpr std::size_t kFollowUpsPerSocketBase = 4;
inline constexpr std::size_t kFollowUpsPerName = 3;
inline constexpr std::size_t kMaxFollowUpsPerSocket = 256;  // in one pass
inline constexpr std::size_t kMaxFollowUpsPerRound = 16;    // per socket
inline constexpr std::size_t kMaxNamesPerSocket = 128;      // instances, and as many hosts
// Before a pointer question: SRV questions, TXT questions of the first instances and A questions
// of the first hosts.
inline constexpr std::size_t kMaxRoomSrvQuestions = 16;
inline constexpr std::size_t kMaxRoomTxtQuestions = 2;
inline constexpr std::size_t kMaxRoomHostQuestions = 2;

struct FollowUpQuery {
  std::size_t socket = 0;  // index of the socket to ask from
  std::vector<RecordQuestion> questions;
  friend bool operator==(const FollowUpQuery&, const FollowUpQuery&) = default;
};

class FollowUpPlanner {
 public:
  explicit FollowUpPlanner(std::size_t sockets) : sockets_(sockets) {}

  // Names the owner knows a receiver by on `socket`'s interface: its "_airplay._tcp.local"
  // instances as received and the hosts their SRV records name.
  void seed(std::size_t socket, std::span<const std::string> instances,
            std::span<const std::string> hosts);

  // Remembers the instances that records received on `socket` name, and the hosts their SRV
  // records name.
  void note(std::size_t socket, std::span<const MdnsRecord> records);

  // The queries to send now, given what the pass cache holds and the interface of each socket
  // (in socket order). None once nothing is missing or the budgets are spent.
  std::vector<FollowUpQuery> plan(const DiscoveryCache& pass_cache,
                                  std::span<const platform::Ipv4InterfaceAddress> interfaces);

 private:
  struct Instance {
    std::string name;  // normalised
    // As a pointer gave it, letter case kept: a responder writes its records' names as they are,
    // and can point to a question's name only when it is written the same way.
    std::string asked_as;
    bool heard = false;  // its pointer came in this pass
    bool srv_asked = false;
    bool txt_asked = false;
  };
  struct Host {
    std::string name;
    bool a_asked = false;
  };
  using Index = std::unordered_map<std::string, std::size_t, KeyedTextHash, std::equal_to<>>;
  struct Socket {
    bool answers = false;  // some datagram of records arrived on it
    std::vector<Instance> instances;
    Index instance_index;
    std::vector<std::size_t> heard;  // instances whose pointer came, in the order they came
    std::vector<Host> hosts;
    Index host_index;
    std::optional<std::size_t> pointers_asked_with;  // instances heard when last asked
    std::size_t sent = 0;
  };
  class Round;

  static Instance* add_instance(Socket& socket, const std::string& as_received);
  static void add_host(Socket& socket, const std::string& name);

  std::vector<Socket> sockets_;
};

}  // namespace kestrune::discovery
