#include "discovery/discovery_cache.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "discovery/address_rules.hpp"
#include "discovery/record_standing.hpp"

namespace kestrune::discovery {
namespace {

// Whether an address record may enter the cache from this interface.
bool is_storable_address(const MdnsRecord& record,
                         const platform::Ipv4InterfaceAddress& receiving) {
  const auto* a = std::get_if<ARecordData>(&record.data);
  if (a == nullptr) return true;
  return !is_unusable_address(a->address) && !is_subnet_broadcast(receiving, a->address);
}

// SRV, TXT and A sets belong to one receiver; a PTR set of a service type is shared by many.
bool is_unique_type(std::uint16_t type) {
  return type == kTypeSrv || type == kTypeTxt || type == kTypeA;
}

// Makes room in a full cache for the new keys of one batch, one at a time. Expired entries that
// no published device stands on go first, all at once. After that a reached newcomer may take the
// place of an unreached entry, and a known one also that of a reached entry no published device
// stands on, the shortest-lived first; an unreached newcomer is refused. Held entries stay.
class RoomMaker {
 public:
  RoomMaker(DiscoveryCache& cache, std::span<const MdnsRecord> batch, OwnerTime now)
      : cache_(cache), batch_(batch), now_(now) {}

  // True when there is room for `key` now.
  bool make_room_for(const RecordKey& key) {
    if (cache_.records.size() < kMaxCacheKeys) return true;
    if (!expired_dropped_) {
      expired_dropped_ = true;
      drop_expired_records(cache_, now_);
      forget();
      if (cache_.records.size() < kMaxCacheKeys) return true;
    }
    if (!standings_) standings_.emplace(cache_.records, batch_, cache_.held_keys);
    const RecordStanding standing = standings_->of(key);
    if (standing == RecordStanding::unreached) {
      ++cache_.dropped_unreached;
      return false;
    }
    if (!ranked_) rank();
    if (victims_.empty()) return false;
    const Victim& victim = victims_.front();  // the least, as the heap is kept
    // A reached newcomer displaces only what nothing reaches; a known one also what is merely
    // reached.
    if (victim.standing != RecordStanding::unreached && standing == RecordStanding::reached) {
      return false;
    }
    if (victim.standing == RecordStanding::unreached) ++cache_.dropped_unreached;
    cache_.records.erase(cache_.records.find(*victim.key));
    std::pop_heap(victims_.begin(), victims_.end(), after);
    victims_.pop_back();
    return true;
  }

  // The cache lost entries another way: the ranking may name them.
  void forget() {
    ranked_ = false;
    victims_.clear();
  }

 private:
  struct Victim {
    RecordStanding standing;
    OwnerTime expiry;
    const RecordKey* key;  // in the cache's node, which stays put until it is erased
  };
  // The heap's order: the least standing, then the earliest expiry, on top.
  static bool after(const Victim& a, const Victim& b) {
    return std::tie(a.standing, a.expiry) > std::tie(b.standing, b.expiry);
  }

  // Every entry that may give way, in a heap: only the few taken are ever ordered.
  void rank() {
    ranked_ = true;
    std::unordered_set<const RecordKey*> held;
    for (const RecordKey& key : cache_.held_keys) {
      if (const auto found = cache_.records.find(key); found != cache_.records.end()) {
        held.insert(&found->first);
      }
    }
    for (const auto& [key, entry] : cache_.records) {
      const RecordStanding standing = standings_->reach_of(key);
      if (standing != RecordStanding::known && !held.contains(&key)) {
        victims_.push_back({standing, entry.expiry, &key});
      }
    }
    std::make_heap(victims_.begin(), victims_.end(), after);
  }

  DiscoveryCache& cache_;
  const std::span<const MdnsRecord> batch_;
  const OwnerTime now_;
  bool expired_dropped_ = false;
  std::optional<RecordStandings> standings_;
  bool ranked_ = false;
  std::vector<Victim> victims_;
};

}  // namespace

OwnerTime record_expiry(OwnerTime now, std::uint32_t ttl) {
  return now.plus_seconds(std::min(ttl, kLargestTtlSeconds));
}

FlushKeySet collect_cache_flush_keys(std::span<const MdnsRecord> batch,
                                     const platform::Ipv4InterfaceAddress& receiving) {
  FlushKeySet keys;
  for (const MdnsRecord& record : batch) {
    if (record.cache_flush && record.ttl > 0) {
      keys.insert(flush_key_of(record, receiving));
    }
  }
  return keys;
}

void evict_cache_flush_records(CacheRecords& records, const FlushKeySet& flush_keys) {
  if (flush_keys.empty()) return;
  std::erase_if(records,
                [&](const auto& item) { return flush_keys.contains(flush_key_of(item.first)); });
}

void evict_replaced_records(CacheRecords& records, std::span<const MdnsRecord> batch,
                            const platform::Ipv4InterfaceAddress& receiving, OwnerTime now) {
  FlushKeySet sets;
  RecordKeySet repeated;
  for (const MdnsRecord& record : batch) {
    if (!is_unique_type(record.type) || record.ttl == 0) continue;
    sets.insert(flush_key_of(record, receiving));
    repeated.insert(record_cache_key(record, receiving));
  }
  if (sets.empty()) return;
  std::erase_if(records, [&](const auto& item) {
    return now.duration_since(item.second.received) >= kReplacementHoldoff &&
           sets.contains(flush_key_of(item.first)) && !repeated.contains(item.first);
  });
}

void drop_expired_records(DiscoveryCache& cache, OwnerTime now) {
  std::erase_if(cache.records, [&](const auto& item) {
    return item.second.expiry <= now && !cache.held_keys.contains(item.first);
  });
}

bool remove_cache_record(CacheRecords& records, const RecordKey& key) {
  return records.erase(key) != 0;
}

void ingest_mdns_records(DiscoveryCache& cache, std::span<const MdnsRecord> batch, OwnerTime now,
                         const platform::Ipv4InterfaceAddress& receiving) {
  // Once per batch, before anything is stored, so that every member of a flushed set arriving in
  // this datagram survives together.
  evict_cache_flush_records(cache.records, collect_cache_flush_keys(batch, receiving));
  // Likewise for the sets this answer brings anew, flush bit or not.
  evict_replaced_records(cache.records, batch, receiving, now);

  RoomMaker room(cache, batch, now);
  for (const MdnsRecord& record : batch) {
    RecordKey key = record_cache_key(record, receiving);
    if (record.ttl == 0) {
      if (remove_cache_record(cache.records, key)) room.forget();
      continue;
    }
    if (!is_storable_address(record, receiving)) continue;
    auto existing = cache.records.find(key);
    if (existing == cache.records.end() && !room.make_room_for(key)) continue;

    CacheEntry entry{record, record_expiry(now, record.ttl), std::nullopt, now};
    if (std::holds_alternative<ARecordData>(record.data)) entry.receiving_interface = receiving;
    if (existing != cache.records.end()) {
      existing->second = std::move(entry);
    } else {
      cache.records.emplace(std::move(key), std::move(entry));
    }
  }
}

}  // namespace kestrune::discovery
