#pragma once
// What the tests of discovery through the real binary share: the device object the host should
// see for a receiver an avahi-daemon publishes, the records a realistic receiver publishes, and
// the reading of a scan's lines and of the events that follow.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/device_identity.hpp"
#include "tests/integration/discovery/avahi_responder.hpp"
#include "tests/support/kestrune_process.hpp"

namespace kestrune::testing {

// What an avahi-daemon gives every record it answers a legacy query with, the longest grace of
// the renewal schedule, and room for a loaded machine on top of every bound.
inline constexpr std::chrono::seconds kLegacyTtl{10};
inline constexpr std::chrono::seconds kLongestGrace{5};
inline constexpr std::chrono::seconds kBusyMachine{15};

inline std::string identity_of(const std::string& device_id) {
  std::string identity;
  for (const char c : device_id) {
    if (c != ':') identity += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return identity;
}

// The device object the host should see for a receiver published on a host with one address.
inline nlohmann::json device_json(const AvahiReceiver& receiver, const std::string& address,
                                  const nlohmann::json& features_hex) {
  return {{"id", discovery::stable_device_id(identity_of(receiver.device_id))},
          {"displayName", receiver.name},
          {"roomName", receiver.name},
          {"model", "AudioAccessory5,1"},
          {"addresses", nlohmann::json::array({address})},
          {"port", receiver.port},
          {"featuresHex", features_hex}};
}

// What receivers of the family publish: an airplay TXT of about 380 bytes, a raop TXT beside it.
inline AvahiReceiver realistic_receiver(const std::string& name, const std::string& device_id) {
  AvahiReceiver receiver;
  receiver.name = name;
  receiver.device_id = device_id;
  const std::string key(64, 'c');
  receiver.airplay_txt = {"acl=0",
                          "deviceid=" + device_id,
                          "features=0x4A7FDFD5,0xBC157FDE",
                          "fex=1d9/St5/FbwooQ",
                          "flags=0x18644",
                          "gid=5E2A1B4C-9D3F-4E8A-B7C6-1F2E3D4C5B6A",
                          "igl=1",
                          "gcgl=1",
                          "model=AudioAccessory5,1",
                          "protovers=1.1",
                          "pi=0c9a7e1f-3b2d-4c5e-8f6a-7b8c9d0e1f2a",
                          "psi=7D4E2F1A-6B3C-4D5E-9F8A-0B1C2D3E4F5A",
                          "pk=" + key,
                          "srcvers=770.8.1",
                          "osvers=18.2",
                          "vv=2",
                          "rsf=0x0",
                          "vn=65537"};
  receiver.raop_txt = {"cn=0,1,2,3", "da=true",
                       "et=0,3,5",   "ft=0x4A7FDFD5,0xBC157FDE",
                       "md=0,1,2",   "am=AudioAccessory5,1",
                       "pk=" + key,  "sf=0x18644",
                       "tp=UDP",     "vn=65537",
                       "vs=770.8.1", "ov=18.2"};
  return receiver;
}

inline std::size_t txt_bytes(const std::vector<std::string>& txt) {
  std::size_t bytes = 0;
  for (const std::string& entry : txt) bytes += 1 + entry.size();
  return bytes;
}

// The lines up to and including the response to `id` (at most 64 lines, each within `limit`).
inline std::vector<nlohmann::json> lines_through_response(
    KestruneProcess& process, const std::string& id,
    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  std::vector<nlohmann::json> lines;
  for (int i = 0; i < 64; ++i) {
    auto line = process.read_line(limit);
    if (!line) break;
    lines.push_back(nlohmann::json::parse(*line));
    if (lines.back().value("requestId", "") == id) break;
  }
  return lines;
}

// The events that arrive until one satisfies `done` (included), within `limit` in all.
inline std::vector<nlohmann::json> events_until(
    KestruneProcess& process, const std::function<bool(const nlohmann::json&)>& done,
    std::chrono::steady_clock::duration limit) {
  std::vector<nlohmann::json> events;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < give_up; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    auto line = process.read_line(std::max(left, std::chrono::milliseconds(1)));
    if (!line) break;
    events.push_back(nlohmann::json::parse(*line));
    if (done(events.back())) break;
  }
  return events;
}

inline std::vector<nlohmann::json> devices_of_response(const std::vector<nlohmann::json>& lines) {
  if (lines.empty() || !lines.back().contains("result")) return {};
  return lines.back()["result"]["devices"].get<std::vector<nlohmann::json>>();
}

inline std::vector<nlohmann::json> sorted_by_id(std::vector<nlohmann::json> devices) {
  std::sort(devices.begin(), devices.end(),
            [](const nlohmann::json& a, const nlohmann::json& b) { return a["id"] < b["id"]; });
  return devices;
}

}  // namespace kestrune::testing
