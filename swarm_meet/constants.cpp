/*
 * Supplies the swarm's info-hash and the lists of outside hosts. For each host list, setting_or
 * loads the configuration, read_host_ports filters what is stored, and the built-in list steps in
 * when there is no stored list.
 */
#include "swarm_meet/constants.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "frame_forge/constants.h"

namespace vesk::swarm_meet {

namespace {

// SHA-1 writes 20 bytes, so NodeId must hold at least that many.
NodeId sha1_of(std::string_view data) {
    NodeId id;
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), id.bytes.data());
    return id;
}

// [host, port] pairs of a settings value; nothing when the value is no list. Entries of
// another shape are skipped.
std::optional<std::vector<HostPort>> read_host_ports(const nlohmann::ordered_json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<HostPort> out;
    for (const auto& e : value) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number_integer()) continue;
        auto host = e[0].get<std::string>();
        auto port = e[1].get<std::int64_t>();
        // The range is checked on the 64-bit value before the narrowing cast, which would turn
        // 65537 into port 1.
        if (host.empty() || port < 1 || port > 65535) continue;
        out.push_back(HostPort{std::move(host), static_cast<std::uint16_t>(port)});
    }
    return out;
}

std::vector<HostPort> setting_or(const config::ListSetting& setting, const std::vector<HostPort>& fallback) {
    const auto cfg = config::ConfigManager::load_config();
    if (const auto* stored = config::stored(cfg, setting.key)) {
        // Any stored list wins, even one that is empty or whose entries were all skipped: the
        // result is then an empty list, not the fallback.
        if (auto list = read_host_ports(*stored)) return *list;
    }
    return fallback;
}

}  // namespace

// Set during static initialisation, so static initialisers in other source files must not rely on
// it being ready.
const NodeId SWARM_INFOHASH = sha1_of(frame_forge::DHT_SWARM_KEY);

// Built on the first call, so the reference is valid even during static initialisation.
const std::vector<HostPort>& default_bootstrap_nodes() {
    static const std::vector<HostPort> nodes = {
        {"router.bittorrent.com", 6881}, {"dht.transmissionbt.com", 6881}, {"router.utorrent.com", 6881},
        {"dht.libtorrent.org", 25401},   {"dht.aelitis.com", 6881},
    };
    return nodes;
}

const std::vector<HostPort>& default_stun_servers() {
    static const std::vector<HostPort> servers = {
        {"stun.l.google.com", 19302},
        {"stun1.l.google.com", 19302},
        {"stun.cloudflare.com", 3478},
    };
    return servers;
}

std::vector<HostPort> BOOTSTRAP_NODES() {
    return setting_or(config::settings::DHT_BOOTSTRAP_NODES, default_bootstrap_nodes());
}

std::vector<HostPort> STUN_SERVERS() { return setting_or(config::settings::STUN_SERVERS, default_stun_servers()); }

}  // namespace vesk::swarm_meet
