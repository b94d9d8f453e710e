// Module constants of swarm_meet: the swarm's info-hash, the DHT and STUN endpoints, and the
// time, size and count limits of queries and walks.
//
// The routers and STUN servers are outside hosts, so their names are settings
// ("dht_bootstrap_nodes", "stun_servers" in config.json, each a list of [host, port] pairs);
// the built-in lists below are the defaults. Tests point the settings at loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "swarm_meet/node_id.h"
#include "swarm_meet/peer_address.h"

namespace vesk::swarm_meet {

using Seconds = std::chrono::duration<double>;

// SHA-1 of DHT_SWARM_KEY, taken once when the library is loaded: the swarm's info-hash.
extern const NodeId SWARM_INFOHASH;

// Wait for the answer to one KRPC query; also the default wait for one STUN server.
inline constexpr Seconds QUERY_TIMEOUT{3.0};

// Walk and announce limits.
inline constexpr std::size_t CONVERGENCE_K = 8;
inline constexpr Seconds WALK_TIME_BUDGET{15.0};
inline constexpr int WALK_NODE_BUDGET = 200;
inline constexpr std::size_t WALK_BATCH_SIZE = 16;
inline constexpr int ANNOUNCE_FANOUT = 8;

// Bounds on what the network can make a walk hold. A walk asks at most
// WALK_NODE_BUDGET + WALK_BATCH_SIZE - 1 nodes, so these are never reached by honest replies;
// they only keep hostile ones from growing the walk's tables without limit.
inline constexpr std::size_t WALK_MAX_KNOWN = 8192;
inline constexpr std::size_t WALK_MAX_PEERS = 4096;

// Largest datagram read: KRPC replies are well under one Ethernet frame, STUN answers without
// attributes of their own are smaller still. Larger datagrams are dropped unread.
inline constexpr std::size_t KRPC_MAX_DATAGRAM = 8192;
inline constexpr std::size_t STUN_MAX_DATAGRAM = 2048;

// Built-in defaults of the settings dht_bootstrap_nodes and stun_servers (their entries in the
// settings table, core/settings_table.h). Router ports in order 6881, 6881, 6881, 25401, 6881;
// STUN ports 19302, 19302, 3478.
const std::vector<HostPort>& default_bootstrap_nodes();
const std::vector<HostPort>& default_stun_servers();

// The public Mainline DHT routers the walk starts from: the setting when it holds a list,
// else the defaults. Read anew at every call.
std::vector<HostPort> BOOTSTRAP_NODES();
// The STUN servers asked when the caller names none: the setting when it holds a list, else
// the defaults. Read anew at every call.
std::vector<HostPort> STUN_SERVERS();

}  // namespace vesk::swarm_meet
