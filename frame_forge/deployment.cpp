/*
 * Loads the deployment values from a JSON file, checks them and hands out one cached, immutable
 * snapshot. A load starts from placeholders(), and from_json overwrites what the file names. Relay
 * errors are caught there and recorded in relay_problem, while other errors leave as
 * DeploymentError. The cache holds a shared_ptr, so a caller keeps its snapshot even when the use_
 * or reset functions replace it. File reading happens outside the cache mutex.
 */
#include "frame_forge/deployment.h"

#include "platform/home/home.h"
#include "platform/text/hex.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace vesk::frame_forge {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kPlaceholderRootKey = "779cc8f6128874eb77bfb16e0ab7080dba935932c9c8e5d0a30865cd12eb4af2";
// Must stay valid hex for 32 bytes: placeholders() dereferences the parse result directly.
constexpr std::string_view kPlaceholderPsk = "0cb9500dba639a1b8fc55a421fc853b4ee0bcb322463dfd7eaa9e842dae66823";

bool is_psk_hex(std::string_view s) { return text::from_hex_array<32>(s).has_value(); }

// Builds "origin: key what", for instance "deployment: RELAY_HOST must not be empty". Callers pass
// the key and the rule but not the value, which keeps secrets out of the text.
[[noreturn]] void fail(std::string_view origin, std::string_view key, std::string_view what) {
    std::string text(origin);
    text += ": ";
    text += key;
    text += " ";
    text += what;
    throw DeploymentError(text);
}

// Only an absent key gives the fallback. A key that is present with null or a number is an error.
std::string text_value(const ordered_json& doc, std::string_view origin, const char* key, const std::string& fallback) {
    auto it = doc.find(key);
    if (it == doc.end()) return fallback;
    if (!it->is_string()) fail(origin, key, "must be text");
    return it->get<std::string>();
}

// The mutex guards both other members. An empty values pointer means nothing is loaded yet; an
// empty override_file means no override.
struct Cache {
    std::mutex mutex;
    std::shared_ptr<const Deployment> values;
    std::filesystem::path override_file;
};

Cache& cache() {
    // Function-local, so it is constructed on first use, and C++ guarantees that concurrent first
    // calls construct it once.
    static Cache c;
    return c;
}

}  // namespace

Deployment Deployment::placeholders() {
    Deployment d;
    d.relay_host = "relay.example.invalid";
    d.relay_host_fallback_ip = "";
    d.relay_token = "PLACEHOLDERTOKEN00";
    d.root_pubkeys = {std::string(kPlaceholderRootKey)};
    d.channel_psk = *text::from_hex_array<32>(kPlaceholderPsk);
    d.github_repo_slug = "example/tk-vesk";
    d.github_raw_host = "raw.githubusercontent.com";
    d.network_stats_host = "stats.example.invalid";
    return d;
}

Deployment Deployment::from_json(const ordered_json& doc, std::string_view origin) {
    if (!doc.is_object()) {
        throw DeploymentError(std::string(origin) + ": must be one JSON object");
    }
    // Every key missing from the file keeps the value set here.
    Deployment d = placeholders();
    // The relay's values only switch the relay road: one that cannot be used turns that road
    // off (relay_problem names it) and leaves every other value, and with them the board, in use.
    try {
        d.relay_host = text_value(doc, origin, "RELAY_HOST", d.relay_host);
        if (d.relay_host.empty()) fail(origin, "RELAY_HOST", "must not be empty");

        d.relay_host_fallback_ip = text_value(doc, origin, "RELAY_HOST_FALLBACK_IP", d.relay_host_fallback_ip);
        if (!d.relay_host_fallback_ip.empty()) {
            in_addr addr{};
            // inet_pton returns 1 only for a well-formed address, so a host name is refused here.
            // The parsed addr is not used further; the text is what gets stored.
            if (inet_pton(AF_INET, d.relay_host_fallback_ip.c_str(), &addr) != 1) {
                fail(origin, "RELAY_HOST_FALLBACK_IP", "must be a dotted IPv4 address or empty");
            }
        }

        if (auto it = doc.find("RELAY_TOKEN"); it != doc.end()) {
            // The token is a secret: the error never quotes it.
            if (!it->is_string()) fail(origin, "RELAY_TOKEN", "must be text");
            const auto& token = it->get_ref<const std::string&>();
            bool ok = token.size() == 18;
            for (char c : token) {
                // Explicit ranges accept ASCII only and do not depend on the locale, as isalnum
                // would.
                ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
            }
            if (!ok) fail(origin, "RELAY_TOKEN", "must be 18 ASCII letters and digits");
            d.relay_token = token;
        }
    } catch (const DeploymentError& e) {
        d.relay_problem = e.what();
        // All three are cleared because the failure may come after some were already taken from
        // the file. Without this, file values and defaults could be mixed while relay_problem is
        // set.
        d.relay_host.clear();
        d.relay_host_fallback_ip.clear();
        d.relay_token.clear();
    }

    if (auto it = doc.find("ROOT_PUBKEYS"); it != doc.end()) {
        if (!it->is_array() || it->empty()) fail(origin, "ROOT_PUBKEYS", "must be a non-empty list");
        // The file's list replaces the default list. Without the clear, the default root key would
        // stay among the keys of a real network.
        d.root_pubkeys.clear();
        for (const auto& key : *it) {
            // Upper-case digits are refused, so each key has one spelling and can be compared as
            // text.
            if (!key.is_string() ||
                !text::is_hex_digits(key.get_ref<const std::string&>(), 64, text::HexLetters::lower_only)) {
                fail(origin, "ROOT_PUBKEYS", "entries must be 64 lower-case hexadecimal digits");
            }
            d.root_pubkeys.push_back(key.get<std::string>());
        }
    }

    if (auto it = doc.find("VESK_MESH_CHANNEL_PSK"); it != doc.end()) {
        if (!it->is_string() || !is_psk_hex(it->get_ref<const std::string&>())) {
            fail(origin, "VESK_MESH_CHANNEL_PSK", "must be 32 bytes as 64 hexadecimal digits");
        }
        // is_psk_hex has just accepted the same text, so the optional holds a value.
        d.channel_psk = *text::from_hex_array<32>(it->get_ref<const std::string&>());
    }

    d.github_repo_slug = text_value(doc, origin, "GITHUB_REPO_SLUG", d.github_repo_slug);
    {
        auto slash = d.github_repo_slug.find('/');
        // Exactly one slash with text on both sides: "a/b" passes; "ab", "/b", "a/" and "a/b/c"
        // fail. The check runs on the default too when the key is absent.
        if (slash == std::string::npos || slash == 0 || slash + 1 == d.github_repo_slug.size() ||
            d.github_repo_slug.find('/', slash + 1) != std::string::npos) {
            fail(origin, "GITHUB_REPO_SLUG", "must be owner/name");
        }
    }
    d.github_raw_host = text_value(doc, origin, "GITHUB_RAW_HOST", d.github_raw_host);
    d.network_stats_host = text_value(doc, origin, "NETWORK_STATS_HOST", d.network_stats_host);

    // A key handled above must also be listed here, otherwise it would be copied into extra as
    // well.
    static const char* const known[] = {"RELAY_HOST",      "RELAY_HOST_FALLBACK_IP", "RELAY_TOKEN",
                                        "ROOT_PUBKEYS",    "VESK_MESH_CHANNEL_PSK",  "GITHUB_REPO_SLUG",
                                        "GITHUB_RAW_HOST", "NETWORK_STATS_HOST"};
    for (const auto& [key, value] : doc.items()) {
        bool is_known = false;
        for (const char* k : known) is_known = is_known || key == k;
        // Unknown keys starting with an underscore are dropped rather than kept in extra.
        if (!is_known && !key.starts_with("_")) d.extra[key] = value;
    }
    return d;
}

Deployment Deployment::load_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return placeholders();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DeploymentError(file.string() + ": cannot be read");
    std::stringstream buf;
    buf << in.rdbuf();
    // With exceptions off, a syntax error gives a discarded value, so the error names the file
    // without the parser's own message, which can quote file content.
    ordered_json doc = ordered_json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) throw DeploymentError(file.string() + ": is not valid JSON");
    return from_json(doc, file.string());
}

std::filesystem::path deployment_file() {
    {
        std::lock_guard lock(cache().mutex);
        // An override wins over the environment variable, and that wins over the base directory.
        // An environment variable set to empty text counts as unset.
        if (!cache().override_file.empty()) return cache().override_file;
    }
    if (const char* f = std::getenv("TK_VESK_DEPLOYMENT"); f != nullptr && *f != '\0') {
        return std::filesystem::path(f);
    }
    return home::base_dir() / DEPLOYMENT_FILE_NAME;
}

std::shared_ptr<const Deployment> deployment() {
    {
        std::lock_guard lock(cache().mutex);
        if (cache().values) return cache().values;
    }
    // Runs without the mutex: deployment_file() locks it itself, and std::mutex must not be locked
    // twice by one thread.
    auto loaded = std::make_shared<const Deployment>(Deployment::load_file(deployment_file()));
    std::lock_guard lock(cache().mutex);
    // Two threads may both have loaded the file. The first to arrive stores its result and the
    // other discards its own, so both return the same snapshot.
    if (!cache().values) cache().values = std::move(loaded);
    return cache().values;
}

void use_deployment_file(const std::filesystem::path& file) {
    // Loading comes first: if it throws, the previous values and override remain in force.
    auto loaded = std::make_shared<const Deployment>(Deployment::load_file(file));
    std::lock_guard lock(cache().mutex);
    cache().override_file = file;
    cache().values = std::move(loaded);
}

void use_deployment(Deployment values) {
    auto v = std::make_shared<const Deployment>(std::move(values));
    std::lock_guard lock(cache().mutex);
    // override_file is left as it was, so deployment_file() does not reflect these values.
    cache().values = std::move(v);
}

void reset_deployment() {
    std::lock_guard lock(cache().mutex);
    cache().values.reset();
    cache().override_file.clear();
}

// Each accessor returns a copy from the snapshot current at that moment. Code that needs several
// values that belong together should hold one deployment() pointer instead, as the cache may be
// replaced between two calls.
std::string RELAY_HOST() { return deployment()->relay_host; }
std::string RELAY_HOST_FALLBACK_IP() { return deployment()->relay_host_fallback_ip; }
std::string RELAY_TOKEN() { return deployment()->relay_token; }
std::optional<std::string> RELAY_PROBLEM() { return deployment()->relay_problem; }
bool relay_usable() { return !deployment()->relay_problem; }
std::vector<std::string> ROOT_PUBKEYS() { return deployment()->root_pubkeys; }
std::array<std::uint8_t, 32> VESK_MESH_CHANNEL_PSK() { return deployment()->channel_psk; }
std::string GITHUB_REPO_SLUG() { return deployment()->github_repo_slug; }
std::string GITHUB_RAW_HOST() { return deployment()->github_raw_host; }
std::string NETWORK_STATS_HOST() { return deployment()->network_stats_host; }

}  // namespace vesk::frame_forge
