#pragma once
// Device change events: what the host is told when the device view of the owner cache moves away
// from the published view (what the host was last told). "deviceExpired" {id, reason} for every
// published device that has left the view; with announce, "deviceDiscovered" {device} for every
// device that is new or differs in any field. Each event is pushed on its own; the first refused
// push ends the emission, leaves the published view as it was and gives false. Otherwise the
// published view becomes the current view, announced or not, and the cache holds the records
// behind it against expiry.

#include <string_view>

#include "discovery/discovered_device.hpp"
#include "discovery/discovery_cache.hpp"
#include "discovery/discovery_output.hpp"

namespace kestrune::discovery {

inline constexpr std::string_view kDeviceDiscoveredEvent = "deviceDiscovered";
inline constexpr std::string_view kDeviceExpiredEvent = "deviceExpired";
// The reasons of "deviceExpired". renewalMiss: the renewal schedule gave up on a receiver that
// stopped answering our queries. That is also how a receiver that leaves cleanly ends: its
// goodbyes (records with TTL 0) go to port 5353, which no query socket is bound to, so a clean
// leave and a crash look the same here. authoritativeRemoval: during a browse pass the receiver
// left the owner's view without the schedule: an answer to one of our queries took its records
// away (a goodbye or a cache flush sent back to the querying socket, or newer records replacing
// the ones it was admitted on), or the interface that heard its addresses is no longer browsed.
inline constexpr std::string_view kRenewalMissReason = "renewalMiss";
inline constexpr std::string_view kAuthoritativeRemovalReason = "authoritativeRemoval";

enum class ExpiryReason { authoritative_removal, renewal_miss };
enum class Announce { no, yes };

bool emit_device_events(DiscoveryCache& cache, DiscoveryOutput& output, ExpiryReason reason,
                        Announce announce);

// Pushes "deviceDiscovered" with {"device": the device's JSON form}; false when refused.
bool push_device_discovered(DiscoveryOutput& output, const DiscoveredDevice& device);

}  // namespace kestrune::discovery
