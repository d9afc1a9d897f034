/*
 * Ranks a record key by its relation to the browsed names. The constructor gathers the instances
 * named by the browsed services' PTR records, from both the cache and the incoming batch. It then
 * gathers the hosts that those instances' SRV records target. Separately, it reads instance and
 * host names from the held keys. of answers held for a held key and otherwise defers to reach_of,
 * which tests the known names before the reached ones.
 */
#include "discovery/record_standing.hpp"

#include <string_view>
#include <variant>

#include "discovery/device_view.hpp"

namespace kestrune::discovery {
namespace {

bool is_browsed_service(std::string_view name) {
  return name == kAirplayService || name == kRaopService;
}

// The target of an SRV key's data text, "<port>:<target>".
std::string_view srv_target_of(const RecordKey& key) {
  const std::string_view data = key.data_text;
  const std::size_t colon = data.find(':');
  return colon == std::string_view::npos ? std::string_view() : data.substr(colon + 1);
}

// Takes names from fields chosen by type. A PTR's data text, an SRV's owner and a TXT's owner are
// instances. An SRV's target and an A record's owner are hosts.
KnownNames known_names_of(const RecordKeySet& supporting_keys) {
  KnownNames known;
  for (const RecordKey& key : supporting_keys) {
    switch (key.type) {
      case kTypePtr:
        known.instances.emplace(key.data_text);
        break;
      case kTypeSrv:
        known.instances.emplace(key.owner_name);
        known.hosts.emplace(srv_target_of(key));
        break;
      case kTypeTxt:
        known.instances.emplace(key.owner_name);
        break;
      case kTypeA:
        known.hosts.emplace(key.owner_name);
        break;
      default:
        break;
    }
  }
  return known;
}

}  // namespace

RecordStandings::RecordStandings(const CacheRecords& records, std::span<const MdnsRecord> batch,
                                 const RecordKeySet& held)
    : known_(known_names_of(held)), held_(held) {
  // All instances are collected, from cache and batch, before any host. An SRV in the cache whose
  // pointer arrives only in the batch therefore still adds its target.
  for (const auto& [key, entry] : records) {
    if (key.type == kTypePtr && is_browsed_service(key.owner_name)) {
      instances_.emplace(key.data_text);
    }
  }
  for (const MdnsRecord& record : batch) {
    const auto* ptr = std::get_if<PtrRecordData>(&record.data);
    // Records with a zero TTL are goodbyes and add no names.
    if (ptr != nullptr && record.ttl > 0 && is_browsed_service(record.owner_name)) {
      instances_.insert(ptr->target);
    }
  }
  for (const auto& [key, entry] : records) {
    if (key.type == kTypeSrv && instances_.contains(key.owner_name)) {
      hosts_.emplace(srv_target_of(key));
    }
  }
  for (const MdnsRecord& record : batch) {
    const auto* srv = std::get_if<SrvRecordData>(&record.data);
    if (srv != nullptr && record.ttl > 0 && instances_.contains(record.owner_name)) {
      hosts_.insert(srv->target);
    }
  }
}

RecordStanding RecordStandings::of(const RecordKey& key) const {
  // The empty check avoids hashing the key when nothing is held.
  if (!held_.empty() && held_.contains(key)) return RecordStanding::held;
  return reach_of(key);
}

RecordStanding RecordStandings::reach_of(const RecordKey& key) const {
  const auto in = [](const NameSet& names, std::string_view name) {
    return !names.empty() && names.contains(name);
  };
  const auto standing_by = [&](const NameSet& instances, const NameSet& hosts) {
    switch (key.type) {
      case kTypePtr:
        return is_browsed_service(key.owner_name) && in(instances, key.data_text);
      case kTypeTxt:
      case kTypeSrv:
        return in(instances, key.owner_name);
      case kTypeA:
        return in(hosts, key.owner_name);
      default:
        return false;
    }
  };
  if (standing_by(known_.instances, known_.hosts)) return RecordStanding::known;
  // A browsed service's PTR counts as reached whatever instance it names, because browsing starts
  // from it.
  if (key.type == kTypePtr && is_browsed_service(key.owner_name)) return RecordStanding::reached;
  if (standing_by(instances_, hosts_)) return RecordStanding::reached;
  return RecordStanding::unreached;
}

}  // namespace kestrune::discovery
