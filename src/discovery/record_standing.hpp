#pragma once
// How much a record matters to discovery, which decides what makes room for what once a record
// cache is full. Discovery follows names from the two browsed service types: the instances their
// pointers name, and the hosts those instances' SRV records name. A record on that path is
// reached (the service types' PTR records, an instance's TXT and SRV, a host's A records); any
// other record is unreached: nobody asked for it. A record of a published device's instance or
// host is known, reached or not yet (its pointer may come later); one that supports a published
// device as it stands is held.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>

#include "discovery/discovery_cache.hpp"
#include "discovery/keyed_hash.hpp"
#include "discovery/mdns_record.hpp"
#include "discovery/record_key.hpp"

namespace kestrune::discovery {

// In ascending order of what a full cache keeps.
enum class RecordStanding : std::uint8_t { unreached, reached, known, held };

using NameSet = std::unordered_set<std::string, KeyedTextHash, std::equal_to<>>;

// The instance and host names of the published devices, read from their supporting keys.
struct KnownNames {
  NameSet instances;
  NameSet hosts;
};

class RecordStandings {
 public:
  // What the cached records and the batch about to be stored reach together, and what the held
  // keys make known. `held` must outlive this.
  RecordStandings(const CacheRecords& records, std::span<const MdnsRecord> batch,
                  const RecordKeySet& held);

  RecordStanding of(const RecordKey& key) const;
  // The same, not telling held keys apart (never more than known): cheaper, for keys that are
  // known not to be held.
  RecordStanding reach_of(const RecordKey& key) const;

 private:
  NameSet instances_;
  NameSet hosts_;
  KnownNames known_;
  const RecordKeySet& held_;
};

}  // namespace kestrune::discovery
