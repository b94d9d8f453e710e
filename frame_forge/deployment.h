// Deployment values: what identifies one network and is the same on every node of
// it (relay endpoint and access token, the own channel's key, the governance root
// keys, the release repository and the statistics host). They are read from
// "deployment.json" in the base directory, not from config.json, so an operator
// ships one file per network and tests point the program at their own file.
//
// The file is one JSON object; every key is optional and a missing key keeps the
// placeholder default (see Deployment::placeholders()). Keys this module does not
// know are kept in `extra` for other modules. RELAY_TOKEN and
// VESK_MESH_CHANNEL_PSK are secrets: no error text, log line or stream operator
// of this module ever shows them.
//
// Which file: env TK_VESK_DEPLOYMENT when set, else home::base_dir()/"deployment.json";
// use_deployment_file() overrides both. The values are read once and cached;
// deployment() is safe from any thread (one internal mutex).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::frame_forge {

inline constexpr std::string_view DEPLOYMENT_FILE_NAME = "deployment.json";

// A deployment file that cannot be used; the text names the file and the key,
// never a secret value.
class DeploymentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Deployment {
    std::string relay_host;                      // RELAY_HOST: host name (optionally ":port")
    std::string relay_host_fallback_ip;          // RELAY_HOST_FALLBACK_IP: dotted IPv4, or empty: none
    std::string relay_token;                     // RELAY_TOKEN: 18 ASCII letters and digits (secret)
    std::vector<std::string> root_pubkeys;       // ROOT_PUBKEYS: 64 lower-case hex digits each
    std::array<std::uint8_t, 32> channel_psk{};  // VESK_MESH_CHANNEL_PSK (secret)
    std::string github_repo_slug;                // GITHUB_REPO_SLUG: "owner/name"
    std::string github_raw_host;                 // GITHUB_RAW_HOST: raw-file host of the repository
    std::string network_stats_host;              // NETWORK_STATS_HOST: host of "network-stats.json"
    // A relay value (RELAY_HOST, RELAY_HOST_FALLBACK_IP, RELAY_TOKEN) that cannot be used: the
    // error naming the file and the key (never a secret value). The relay road is off then
    // (the three values are empty); every other value stays in use.
    std::optional<std::string> relay_problem;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // unknown keys

    // The values shipped in the repository's deployment.json: placeholders that
    // reach no real network. The root key's private half does not exist anywhere.
    static Deployment placeholders();
    // Values of a parsed file over the placeholders; throws DeploymentError.
    static Deployment from_json(const nlohmann::ordered_json& doc, std::string_view origin = "deployment");
    // Reads one file; a missing file gives the placeholders; throws DeploymentError.
    static Deployment load_file(const std::filesystem::path& file);
};

// The file deployment() reads.
std::filesystem::path deployment_file();

// The values in use, read on first use. Throws DeploymentError when the file
// exists but is not usable (the next call tries again).
std::shared_ptr<const Deployment> deployment();

// Tests and tools: read this file instead (at once; throws DeploymentError).
void use_deployment_file(const std::filesystem::path& file);
// Tests: use these values.
void use_deployment(Deployment values);
// Forget the cached values and any override; the next use reads the file again.
void reset_deployment();

// The values by their protocol names (each reads deployment()).
std::string RELAY_HOST();
std::string RELAY_HOST_FALLBACK_IP();
std::string RELAY_TOKEN();
// Why the relay road is off (relay_problem), nothing when its values are usable.
std::optional<std::string> RELAY_PROBLEM();
bool relay_usable();
std::vector<std::string> ROOT_PUBKEYS();
std::array<std::uint8_t, 32> VESK_MESH_CHANNEL_PSK();
std::string GITHUB_REPO_SLUG();
std::string GITHUB_RAW_HOST();
std::string NETWORK_STATS_HOST();

}  // namespace vesk::frame_forge
