#include "discovery/follow_up_queries.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "discovery/device_view.hpp"

namespace kestrune::discovery {
namespace {

using NameViews = std::unordered_set<std::string_view, KeyedTextHash, std::equal_to<>>;

// What the pass cache already holds, by owner name; addresses by owner name and the interface
// that received them.
struct HeardRecords {
  NameViews srv;
  NameViews txt;
  std::unordered_set<std::string, KeyedTextHash, std::equal_to<>> address;

  static std::string address_key(std::string_view owner, std::uint32_t interface) {
    std::string key(owner);
    key += '|';
    key += std::to_string(interface);
    return key;
  }

  explicit HeardRecords(const DiscoveryCache& cache) {
    for (const auto& [key, entry] : cache.records) {
      if (key.type == kTypeSrv) srv.insert(key.owner_name);
      if (key.type == kTypeTxt) txt.insert(key.owner_name);
      if (key.type == kTypeA) address.insert(address_key(key.owner_name, key.interface_address));
    }
  }
};

}  // namespace

// The queries of one socket in one round, within its budget.
class FollowUpPlanner::Round {
 public:
  Round(Socket& socket, std::size_t index, std::vector<FollowUpQuery>& queries)
      : socket_(socket), index_(index), queries_(queries) {
    const std::size_t names = socket.instances.size() + socket.hosts.size();
    const std::size_t allowance =
        std::min(kMaxFollowUpsPerSocket, kFollowUpsPerSocketBase + kFollowUpsPerName * names);
    left_ = std::min(kMaxFollowUpsPerRound, allowance - std::min(allowance, socket.sent));
    const std::optional<std::size_t>& asked_with = socket.pointers_asked_with;
    pointers_due_ = !asked_with || *asked_with < socket.heard.size();
  }

  // Asks `question` unless it was asked already or the budget is spent; the round's last query
  // is kept for the pointers when they are due.
  void ask_once(RecordQuestion question, bool& asked) {
    if (asked || left_ <= (pointers_due_ ? 1U : 0U)) return;
    asked = true;
    ask({std::move(question)});
  }

  // Asks for the pointers when more instances have been heard since they were last asked for.
  void ask_pointers() {
    if (!pointers_due_ || left_ == 0) return;
    socket_.pointers_asked_with = socket_.heard.size();
    ask(room_questions_and_pointers());
  }

 private:
  // The pointer question after those that make room for it: for the instances heard in this pass
  // (in the order their pointers came, which is the order a responder writes them in), the TXT of
  // the first ones, which fit into a reply still nearly empty, and the SRV of each; then the
  // first hosts' addresses.
  std::vector<RecordQuestion> room_questions_and_pointers() const {
    std::vector<RecordQuestion> questions;
    for (std::size_t i = 0; i < socket_.heard.size() && i < kMaxRoomSrvQuestions; ++i) {
      const std::string& name = socket_.instances[socket_.heard[i]].asked_as;
      if (i < kMaxRoomTxtQuestions) questions.push_back({name, kTypeTxt});
      questions.push_back({name, kTypeSrv});
    }
    for (std::size_t i = 0; i < socket_.hosts.size() && i < kMaxRoomHostQuestions; ++i) {
      questions.push_back({socket_.hosts[i].name, kTypeA});
    }
    questions.push_back({std::string(kAirplayService), kTypePtr});
    return questions;
  }

  void ask(std::vector<RecordQuestion> questions) {
    --left_;
    ++socket_.sent;
    queries_.push_back({index_, std::move(questions)});
  }

  Socket& socket_;
  const std::size_t index_;
  std::vector<FollowUpQuery>& queries_;
  std::size_t left_ = 0;
  bool pointers_due_ = false;
};

FollowUpPlanner::Instance* FollowUpPlanner::add_instance(Socket& socket,
                                                         const std::string& as_received) {
  std::string name = normalize_dns_name(as_received);
  if (const auto found = socket.instance_index.find(name); found != socket.instance_index.end()) {
    return &socket.instances[found->second];
  }
  if (socket.instances.size() >= kMaxNamesPerSocket) return nullptr;
  socket.instance_index.emplace(name, socket.instances.size());
  socket.instances.push_back({std::move(name), as_received});
  return &socket.instances.back();
}

void FollowUpPlanner::add_host(Socket& socket, const std::string& name) {
  if (socket.host_index.contains(name) || socket.hosts.size() >= kMaxNamesPerSocket) return;
  socket.host_index.emplace(name, socket.hosts.size());
  socket.hosts.push_back({name});
}

void FollowUpPlanner::seed(std::size_t socket, std::span<const std::string> instances,
                           std::span<const std::string> hosts) {
  if (socket >= sockets_.size()) return;
  for (const std::string& name : instances) (void)add_instance(sockets_[socket], name);
  for (const std::string& name : hosts) add_host(sockets_[socket], name);
}

void FollowUpPlanner::note(std::size_t index, std::span<const MdnsRecord> records) {
  if (index >= sockets_.size() || records.empty()) return;
  Socket& socket = sockets_[index];
  socket.answers = true;
  for (const MdnsRecord& record : records) {
    const auto* ptr = std::get_if<PtrRecordData>(&record.data);
    if (ptr == nullptr || record.ttl == 0 || record.owner_name != kAirplayService) continue;
    Instance* instance = add_instance(socket, ptr->target_as_received);
    if (instance == nullptr || instance->heard) continue;
    instance->heard = true;
    instance->asked_as = ptr->target_as_received;
    socket.heard.push_back(static_cast<std::size_t>(instance - socket.instances.data()));
  }
  // After the pointers, so that an SRV that comes before its instance's pointer counts too.
  for (const MdnsRecord& record : records) {
    const auto* srv = std::get_if<SrvRecordData>(&record.data);
    if (srv != nullptr && record.ttl != 0 && socket.instance_index.contains(record.owner_name)) {
      add_host(socket, srv->target);
    }
  }
}

std::vector<FollowUpQuery> FollowUpPlanner::plan(
    const DiscoveryCache& pass_cache, std::span<const platform::Ipv4InterfaceAddress> interfaces) {
  std::vector<FollowUpQuery> queries;
  const HeardRecords heard(pass_cache);
  for (std::size_t index = 0; index < sockets_.size(); ++index) {
    Socket& socket = sockets_[index];
    if (!socket.answers) continue;
    Round round(socket, index, queries);
    for (Instance& instance : socket.instances) {
      // An SRV usually comes beside its instance's pointer: it is missing only once that came.
      if (instance.heard && !heard.srv.contains(instance.name)) {
        round.ask_once({instance.asked_as, kTypeSrv}, instance.srv_asked);
      }
      if (!heard.txt.contains(instance.name)) {
        round.ask_once({instance.asked_as, kTypeTxt}, instance.txt_asked);
      }
    }
    if (index < interfaces.size()) {
      const std::uint32_t interface = interfaces[index].address.v4_value();
      for (Host& host : socket.hosts) {
        if (!heard.address.contains(HeardRecords::address_key(host.name, interface))) {
          round.ask_once({host.name, kTypeA}, host.a_asked);
        }
      }
    }
    round.ask_pointers();
  }
  return queries;
}

}  // namespace kestrune::discovery
