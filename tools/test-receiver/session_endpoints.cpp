/*
 * Runs the receiver's event listener and its three UDP sockets on one background thread, and keeps
 * a locked record of what arrived that other threads read or wait on. start binds every socket on
 * the given address with a system-chosen port, reads the ports back, then spawns the thread that
 * runs serve. Each serve turn takes at most one pending events connection, polls the UDP sockets
 * and held connections for up to 50 ms, drains the readable ports and drops held connections that
 * have closed. Every change to the record goes through update_record, which wakes the waiters
 * built on wait_until. stop must run before the sockets go away, and the destructor calls it.
 */
#include "test-receiver/session_endpoints.hpp"

#include <poll.h>

#include <array>

#include "platform/thread_name.hpp"

namespace kestrune::test_receiver {

namespace {

using Clock = std::chrono::steady_clock;
// Both the serving thread's poll wait and each UDP socket's read timeout, so one idle turn and one
// lost read each last about this long.
constexpr int kPollSliceMs = 50;
// At least the size of the largest UDP datagram, so one buffer serves every read.
constexpr std::size_t kDatagramBufferBytes = 65'536;
// A port is read until nothing waits on it, but at most this many datagrams a turn, so the other
// sockets get their turn against a sender that never pauses.
constexpr std::size_t kMaxReadsPerTurn = 256;
// Listed in UdpEndpoint order, so position i here, in sockets_ and among the first three poll
// entries always names the same port.
constexpr std::array<UdpEndpoint, 3> kUdpEndpoints = {UdpEndpoint::timing, UdpEndpoint::data,
                                                      UdpEndpoint::control};

}  // namespace

support::Result<std::unique_ptr<SessionEndpoints>> SessionEndpoints::start(
    const platform::IpAddress& address) {
  // Port 0 lets the system pick a free port for each socket; the chosen ones are read back below.
  const auto local = platform::SocketAddress::of(address, 0);
  auto listener = platform::TcpListener::bind(local);
  if (!listener) return support::fail_with_context(std::move(listener), "start event listener");
  std::vector<platform::UdpSocket> sockets;
  for (std::size_t i = 0; i < kUdpEndpoints.size(); ++i) {
    auto socket = platform::UdpSocket::bind(local);
    if (!socket) return support::fail_with_context(std::move(socket), "bind receiver UDP port");
    // Reads happen only after poll() saw a datagram; the timeout keeps a lost race short.
    if (auto set = socket->set_read_timeout(std::chrono::milliseconds(kPollSliceMs)); !set) {
      return support::fail(set.error());
    }
    sockets.push_back(std::move(*socket));
  }
  // The object is built before its ports are read because they are asked of the sockets it now
  // owns; an early return below destroys it, and its destructor's stop() then finds no thread to
  // join.
  std::unique_ptr<SessionEndpoints> endpoints(
      new SessionEndpoints(std::move(*listener), std::move(sockets)));
  auto event_address = endpoints->event_listener_.local_address();
  if (!event_address) return support::fail(event_address.error());
  endpoints->event_port_ = event_address->port();
  for (const auto endpoint : kUdpEndpoints) {
    auto port = endpoints->sockets_[index(endpoint)].local_port();
    if (!port) return support::fail(port.error());
    endpoints->ports_[index(endpoint)] = *port;
  }
  // The raw pointer stays valid for the thread's whole life because the owner's destructor calls
  // stop(), which joins the thread before any member is destroyed.
  auto thread = platform::spawn_named("test-endpoints", [raw = endpoints.get()] { raw->serve(); });
  if (!thread) return support::fail_with_context(std::move(thread), "start receiver endpoints");
  endpoints->thread_.emplace(std::move(*thread));
  return endpoints;
}

SessionEndpoints::SessionEndpoints(platform::TcpListener listener,
                                   std::vector<platform::UdpSocket> sockets)
    : event_listener_(std::move(listener)), sockets_(std::move(sockets)) {}

SessionEndpoints::~SessionEndpoints() { stop(); }

void SessionEndpoints::stop() {
  // Set first so the serving loop leaves at its next check, about one poll slice later; held_ is
  // cleared only after the join because that thread alone touches it while it runs.
  stop_.store(true);
  if (thread_) {
    (void)thread_->join();
    thread_.reset();
  }
  held_.clear();
  event_listener_.close();
  for (auto& socket : sockets_) socket.close();
}

template <class Fn>
void SessionEndpoints::update_record(Fn fn) {
  {
    auto record = record_.lock();
    fn(*record);
  }
  record_changed_.notify_all();
}

template <class Predicate>
bool SessionEndpoints::wait_until(Predicate predicate, std::chrono::milliseconds timeout) const {
  // The deadline is fixed once, so spurious wakeups do not stretch the wait; on timeout the
  // predicate is tested one last time under the lock.
  const auto deadline = Clock::now() + timeout;
  auto record = record_.lock();
  while (!predicate(*record)) {  // bounded by the deadline
    if (record.wait_until(record_changed_, deadline) == std::cv_status::timeout) {
      return predicate(*record);
    }
  }
  return true;
}

void SessionEndpoints::accept_event_connection() {
  // A zero wait only takes a connection already in the backlog; an error or an empty result is
  // ignored and simply tried again next turn.
  auto accepted = event_listener_.accept_for(std::chrono::milliseconds(0));
  if (!accepted || !*accepted) return;
  update_record([](Record& r) { ++r.accepted; });
  // Past kMaxEventConnections held connections the new one is counted both as accepted and as
  // closed and is not kept; for example, the seventeenth arriving while sixteen are open.
  if (held_.size() >= kMaxEventConnections) {
    update_record([](Record& r) { ++r.closed; });
    return;  // dropped: closed at once
  }
  held_.push_back(std::move(**accepted));
}

// False when nothing could be read.
bool SessionEndpoints::receive_datagram(UdpEndpoint endpoint, std::vector<std::uint8_t>& buffer) {
  // The read timeout set in start bounds this call if the datagram poll() announced is not there;
  // a failure of any kind counts as nothing read.
  auto received = sockets_[index(endpoint)].recv_from(buffer);
  if (!received) return false;
  const auto arrived = Clock::now();
  update_record([&](Record& r) {
    // The number is the count before incrementing, so the first datagram is 0, and datagrams past
    // the kept limit still use up numbers.
    const std::uint64_t number = r.counts[index(endpoint)]++;
    auto& kept = r.datagrams[index(endpoint)];
    if (kept.size() < kMaxRecordedDatagrams) {
      kept.push_back(
          {std::vector<std::uint8_t>(buffer.begin(),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(received->size)),
           received->source, number, arrived});
    }
  });
  return true;
}

// Reads the datagrams waiting on a port that poll() found readable; false when some are left.
bool SessionEndpoints::receive_waiting(UdpEndpoint endpoint, std::vector<std::uint8_t>& buffer) {
  // A zero-wait poll after each read stops as soon as the port is empty; returning false only
  // after 256 reads tells serve that this turn left datagrams behind.
  for (std::size_t read = 0; read < kMaxReadsPerTurn; ++read) {
    if (!receive_datagram(endpoint, buffer)) return true;
    pollfd more{sockets_[index(endpoint)].native_handle(), POLLIN, 0};
    if (::poll(&more, 1, 0) <= 0) return true;
  }
  return false;
}

void SessionEndpoints::serve() {
  std::vector<std::uint8_t> buffer(kDatagramBufferBytes);
  std::vector<pollfd> fds;
  while (!stop_.load()) {  // each turn waits at most 50 ms
    // A connect completes in the listener's backlog, so looking for it once a turn is enough.
    accept_event_connection();
    fds.clear();
    // Poll entries are built fresh each turn, the UDP sockets first and then every held connection
    // in held_ order, which the index arithmetic below relies on.
    for (const auto& socket : sockets_) fds.push_back({socket.native_handle(), POLLIN, 0});
    for (const auto& held : held_) fds.push_back({held.native_handle(), POLLIN, 0});
    // A turn whose poll saw nothing, or failed, also counts as read up.
    if (::poll(fds.data(), fds.size(), kPollSliceMs) <= 0) {
      update_record([](Record& r) { ++r.read_up_turns; });
      continue;
    }
    bool read_up = true;
    for (std::size_t i = 0; i < kUdpEndpoints.size(); ++i) {
      // receive_waiting stands before the && so every readable port is drained even after another
      // one already left datagrams behind.
      if (fds[i].revents != 0) read_up = receive_waiting(kUdpEndpoints[i], buffer) && read_up;
    }
    // An events connection that turns readable has been closed by the sender (it never writes) or
    // sent something, which is read and ignored.
    const std::size_t first_held = kUdpEndpoints.size();
    // Connections that stay open move into a new vector in their old order; those whose read
    // returned 0 or failed are counted as closed and dropped.
    std::vector<platform::TcpStream> still_open;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (fds[first_held + i].revents == 0) {
        still_open.push_back(std::move(held_[i]));
        continue;
      }
      std::array<std::uint8_t, 512> discard{};
      auto read = held_[i].read_some(discard);
      if (read && *read > 0) {
        still_open.push_back(std::move(held_[i]));
      } else {
        update_record([](Record& r) { ++r.closed; });
      }
    }
    held_ = std::move(still_open);
    // Only a turn in which every readable port was emptied counts toward wait_until_read_up.
    if (read_up) update_record([](Record& r) { ++r.read_up_turns; });
  }
}

std::vector<RecordedDatagram> SessionEndpoints::datagrams(UdpEndpoint endpoint) const {
  // Returns a copy made under the lock, so the caller's vector does not change as more datagrams
  // arrive.
  return record_.lock()->datagrams[index(endpoint)];
}

std::uint64_t SessionEndpoints::datagram_count(UdpEndpoint endpoint) const {
  return record_.lock()->counts[index(endpoint)];
}

bool SessionEndpoints::wait_for_datagrams(UdpEndpoint endpoint, std::uint64_t count,
                                          std::chrono::milliseconds timeout) const {
  return wait_until([&](const Record& r) { return r.counts[index(endpoint)] >= count; }, timeout);
}

void SessionEndpoints::forget_datagrams(UdpEndpoint endpoint, std::uint64_t number) {
  // Only the kept copies go; counts stay as they are, so later datagrams keep numbering on from
  // where they were.
  update_record([&](Record& r) {
    auto& kept = r.datagrams[index(endpoint)];
    std::erase_if(kept, [&](const RecordedDatagram& d) { return d.number < number; });
  });
}

bool SessionEndpoints::wait_until_read_up(std::chrono::milliseconds timeout) const {
  // The turn running at the call may have begun before the datagrams arrived; the one after it
  // began later.
  const std::uint64_t after = record_.lock()->read_up_turns + 2;
  return wait_until([&](const Record& r) { return r.read_up_turns >= after; }, timeout);
}

std::size_t SessionEndpoints::event_connections_accepted() const {
  return record_.lock()->accepted;
}

std::size_t SessionEndpoints::event_connections_closed() const { return record_.lock()->closed; }

bool SessionEndpoints::wait_for_event_connections(std::size_t accepted,
                                                  std::chrono::milliseconds timeout) const {
  return wait_until([&](const Record& r) { return r.accepted >= accepted; }, timeout);
}

bool SessionEndpoints::wait_for_closed_event_connections(std::size_t closed,
                                                         std::chrono::milliseconds timeout) const {
  return wait_until([&](const Record& r) { return r.closed >= closed; }, timeout);
}

support::Status SessionEndpoints::send_from(UdpEndpoint endpoint,
                                            std::span<const std::uint8_t> datagram,
                                            const platform::SocketAddress& destination) const {
  // Sending from the receiving socket makes the datagram's source port the one announced to the
  // sender.
  return sockets_[index(endpoint)].send_to(datagram, destination);
}

}  // namespace kestrune::test_receiver
