#!/usr/bin/env bash
# Runs a command on a link shared by several receivers: a bridge in a network namespace of its
# own, joined by veth links with multicast on to one namespace for discovery and to
# $KESTRUNE_BRIDGE_RECEIVERS (default 8, at most 80) receiver namespaces, each with an address of
# its own on one /24 (198.18.0.10 and up; from 198.18.0.100 on, the addresses are free for the
# test's own use). The command runs in the discovery namespace and finds the others through the
# environment:
#   KESTRUNE_BRIDGE_NAMESPACES   the receivers' namespace names, separated by spaces
#   KESTRUNE_BRIDGE_ADDRESSES    their IPv4 addresses on the link, in the same order
#   KESTRUNE_NETNS_LOCAL_ADDRESS discovery's IPv4 address on the link
# An avahi-daemon runs in one of them with KESTRUNE_NETNS_RECEIVER set to its namespace
# (tests/services/avahi.sh). Names are unique per run; every namespace (and with them the links
# and the bridge) is removed however the command ends. Listing the tests of a GoogleTest binary
# needs no network and runs directly. Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) and iproute2.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi
for arg in "$@"; do
  [[ $arg == --gtest_list_tests ]] && exec "$@"
done

receivers=${KESTRUNE_BRIDGE_RECEIVERS:-8}
if ((receivers < 1 || receivers > 80)); then
  echo "bridge.sh: KESTRUNE_BRIDGE_RECEIVERS must be 1 to 80" >&2
  exit 2
fi
local_address=198.18.0.2
prefix=24

namespaces=()
cleanup() {
  local ns
  for ns in "${namespaces[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# A namespace of a unique name; a name left behind by a run that was killed outright makes
# `ip netns add` fail, and another random suffix is tried then, a bounded number of times.
suffix=""
for _ in 1 2 3 4 5; do
  suffix=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  if ip netns add "kestrune-br-$suffix" 2>/dev/null; then
    namespaces+=("kestrune-br-$suffix")
    break
  fi
  suffix=""
done
if [[ -z $suffix ]]; then
  echo "bridge.sh: could not create the network namespaces (root needed)" >&2
  exit 1
fi
bridge_ns="kestrune-br-$suffix"
ip -n "$bridge_ns" link add kbridge type bridge mcast_snooping 0
ip -n "$bridge_ns" link set dev kbridge up

# Joins namespace $1 to the bridge with address $2; $3 tells the links apart (names have at
# most 15 bytes).
join_bridge() {
  local ns=$1 address=$2 tag=$3
  local inner="kbi$suffix$tag" outer="kbo$suffix$tag"
  ip link add "$inner" netns "$ns" type veth peer name "$outer" netns "$bridge_ns"
  ip -n "$bridge_ns" link set dev "$outer" master kbridge up
  ip -n "$ns" address add "$address/$prefix" broadcast + dev "$inner"
  ip -n "$ns" link set dev lo up
  ip -n "$ns" link set dev "$inner" multicast on up
  ip -n "$ns" route add 224.0.0.0/4 dev "$inner"
}

discovery_ns="kestrune-bd-$suffix"
ip netns add "$discovery_ns"
namespaces+=("$discovery_ns")
join_bridge "$discovery_ns" "$local_address" d

receiver_namespaces=()
receiver_addresses=()
for ((i = 0; i < receivers; ++i)); do
  ns="kestrune-bx$i-$suffix"
  ip netns add "$ns"
  namespaces+=("$ns")
  address="198.18.0.$((10 + i))"
  join_bridge "$ns" "$address" "$(printf '%x' "$i")"
  receiver_namespaces+=("$ns")
  receiver_addresses+=("$address")
done

# A veth link may take a moment before it carries traffic; wait (bounded) until every end is up.
for _ in $(seq 1 100); do
  down=0
  for ns in "${namespaces[@]}"; do
    if ip -n "$ns" -o link show up | grep -v ' lo:' | grep -q 'state DOWN\|state LOWERLAYERDOWN'; then
      down=1
    fi
  done
  ((down)) || break
  sleep 0.05
done

export KESTRUNE_BRIDGE_NAMESPACES="${receiver_namespaces[*]}"
export KESTRUNE_BRIDGE_ADDRESSES="${receiver_addresses[*]}"
export KESTRUNE_NETNS_LOCAL_ADDRESS="$local_address"
status=0
ip netns exec "$discovery_ns" "$@" || status=$?
exit "$status"
