// Gateway port mapping: opens the hub request port on the home router through
// UPnP IGD, so that peers on the internet reach the hub directly.
//
// Discovery (stateless functions, blocking the calling thread): two SSDP
// M-SEARCH datagrams to the SSDP group, the device description at the first
// acceptable answer's LOCATION, and in it the first WAN connection service in
// document order. An SSDP answer counts only when its LOCATION names the very
// host that sent it, so another host on the LAN cannot point the search
// elsewhere; the description is read up to a size limit.
//
// Lease (GatewayLeaser): one thread "gateway-lease" maps the port at
// once and again every REAPPLY_INTERVAL, each time with a finite lease
// (LEASE_DURATION, longer than the interval), so a mapping of a program that
// has gone away expires by itself. stop() deletes the mapping on the caller's
// thread; the program calls it at shutdown as well as before a restart of the
// lease, so that no mapping outlives it.
//
// Threads and locks: the lease thread is the object's own; the destructor stops
// it and waits for it (at most the attempt under way, whose every network step
// has its time-out). Its one mutex guards the recorded mapping and the stop
// decision and is never held during a network call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::gateway_lease {

// The SSDP group and port of the UPnP Device Architecture.
inline constexpr std::string_view SSDP_ADDR = "239.255.255.250";
inline constexpr std::uint16_t SSDP_PORT = 1900;
// Longest delay, in seconds, that a device may wait before it answers.
inline constexpr int SSDP_MX = 2;
inline constexpr std::string_view SSDP_SEARCH_TARGETS[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};
inline constexpr std::string_view WAN_SERVICE_TYPES[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
inline constexpr std::string_view DEVICE_NAMESPACE = "urn:schemas-upnp-org:device-1-0";
// Default listen window of a discovery, in seconds.
inline constexpr double DISCOVERY_TIMEOUT = 3.0;
// HTTP time-out of the description fetch and of every SOAP call, in seconds.
inline constexpr double SOAP_TIMEOUT = 5.0;
// The most that is read of one SSDP answer.
inline constexpr std::size_t SSDP_ANSWER_BUFFER = 4096;
// The most that is read of a device description or of a SOAP answer.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 256 * 1024;
// Destination of the internet-side address probe: a fixed public address to
// which nothing is ever sent (connecting a UDP socket only picks a route).
inline constexpr std::string_view ROUTE_PROBE_ADDR = "9.9.9.9";
inline constexpr std::uint16_t ROUTE_PROBE_PORT = 80;
// Destination port of the address probe toward a host.
inline constexpr std::uint16_t HOST_PROBE_PORT = 1900;

// Wait between the end of one attempt and the start of the next, in seconds.
inline constexpr double REAPPLY_INTERVAL = 1500.0;
// Lifetime requested for every mapping, in seconds: longer than the interval,
// so a running program renews it in time, and finite, so that a mapping of a
// program that has gone away disappears.
inline constexpr long LEASE_DURATION = 3600;
// Granularity of the wait between attempts: it lasts a whole number of steps
// (stop() ends it at once).
inline constexpr double WAIT_STEP = 0.1;
inline constexpr std::string_view DEFAULT_PROTOCOL = "TCP";
inline constexpr std::string_view DEFAULT_DESCRIPTION = "Meshtastic-VESK";
// UPnP error code of a gateway that accepts only mappings without expiry.
inline constexpr int UPNP_ONLY_PERMANENT_LEASES = 725;

// A failed network step. `upnp_error` holds the errorCode of a SOAP fault.
class GatewayError : public std::runtime_error {
public:
    explicit GatewayError(const std::string& what, std::optional<int> upnp_error = std::nullopt)
        : std::runtime_error(what), upnp_error_(upnp_error) {}
    std::optional<int> upnp_error() const { return upnp_error_; }

private:
    std::optional<int> upnp_error_;
};

// The result of a discovery.
struct GatewayService {
    std::string control_url;
    std::string service_type;
    bool operator==(const GatewayService&) const = default;
};

// Addresses and limits that tests point elsewhere; the defaults are the
// production values.
struct DiscoveryOptions {
    std::string ssdp_addr{SSDP_ADDR};
    std::uint16_t ssdp_port = SSDP_PORT;
    std::string route_probe_addr{ROUTE_PROBE_ADDR};
    std::uint16_t route_probe_port = ROUTE_PROBE_PORT;
    double http_timeout = SOAP_TIMEOUT;
    std::size_t max_description_bytes = MAX_DESCRIPTION_BYTES;
};

// One M-SEARCH request for `target`, HOST naming `addr`:`port`.
std::string _build_search_request(std::string_view target, std::string_view addr = SSDP_ADDR,
                                  std::uint16_t port = SSDP_PORT);

// The trimmed value of the first header line `name` (any letter case, colon
// directly after it) of `response`, or nothing.
std::optional<std::string> _extract_header(std::string_view response, std::string_view name);

// Whether an SSDP answer from `sender_ip` may be followed to `location`: an
// http(s) URL whose host is exactly the sender's address.
bool location_matches_sender(const std::string& location, const std::string& sender_ip);

// `reference` resolved against `base` as a URI reference (RFC 3986, section 5);
// an empty reference gives `base`. Throws GatewayError on an unusable URL.
std::string resolve_url(const std::string& base, const std::string& reference);

// The host part of `url` (a name in lower case, or the address text). Throws
// GatewayError when the URL has no host.
std::string url_host(const std::string& url);

// The first accepted WAN service of the description `xml` fetched from
// `location`, or nothing. Throws GatewayError when `xml` is not well-formed.
std::optional<GatewayService> parse_description(std::string_view xml, const std::string& location);

// The local IPv4 address the system would use to reach the internet, or nothing.
std::optional<std::string> _guess_lan_ip(const DiscoveryOptions& options = {});
// The local IPv4 address the system would use to reach `peer_host` (a host
// name or dotted IPv4 text). Throws GatewayError on failure.
std::string _local_ip_towards(const std::string& peer_host, std::uint16_t port = HOST_PROBE_PORT);

// The LOCATION of the first acceptable answer within `timeout` seconds after
// the searches went out, or nothing.
std::optional<std::string> _ssdp_search(double timeout, const DiscoveryOptions& options = {});
// Fetches and parses the description at `location`. Throws GatewayError on a
// failed fetch, an oversized or malformed document.
std::optional<GatewayService> _parse_device_description(const std::string& location,
                                                        const DiscoveryOptions& options = {});
// The whole discovery. Nothing when no gateway answered or its description
// has no accepted service; throws GatewayError on the failures above.
std::optional<GatewayService> discover_igd(double timeout = DISCOVERY_TIMEOUT, const DiscoveryOptions& options = {});

// The SOAP 1.1 envelope of one call, on one line.
std::string build_soap_envelope(std::string_view action, std::string_view service_type, std::string_view body_fields);
// One SOAP call; throws GatewayError unless the answer status is 2xx.
void _soap_request(const std::string& control_url, std::string_view service_type, std::string_view action,
                   std::string_view body_fields, double timeout = SOAP_TIMEOUT);
// The argument elements of AddPortMapping, in the order the action defines.
std::string add_port_mapping_fields(int external_port, int internal_port, std::string_view internal_ip,
                                    std::string_view protocol, std::string_view description, long lease_duration);
void add_port_mapping(const std::string& control_url, std::string_view service_type, int external_port,
                      int internal_port, std::string_view internal_ip, std::string_view protocol = DEFAULT_PROTOCOL,
                      std::string_view description = DEFAULT_DESCRIPTION, long lease_duration = LEASE_DURATION,
                      double timeout = SOAP_TIMEOUT);
void _delete_port_mapping(const std::string& control_url, std::string_view service_type, int external_port,
                          std::string_view protocol = DEFAULT_PROTOCOL, double timeout = SOAP_TIMEOUT);

struct LeaseOptions {
    DiscoveryOptions discovery;
    double discovery_timeout = DISCOVERY_TIMEOUT;
    double reapply_interval = REAPPLY_INTERVAL;
    double wait_step = WAIT_STEP;
    long lease_duration = LEASE_DURATION;
    double soap_timeout = SOAP_TIMEOUT;
};

// The last successful mapping.
struct Mapping {
    std::string control_url;
    std::string service_type;
    std::string local_ip;
    bool operator==(const Mapping&) const = default;
};

class GatewayLeaser {
public:
    // `internal_port` absent or 0 means the external port. Opens nothing.
    explicit GatewayLeaser(int external_port, std::optional<int> internal_port = std::nullopt,
                           LeaseOptions options = {});
    // Sets the stop flag (without deleting) and waits for the lease thread: a
    // dropped instance stops renewing.
    ~GatewayLeaser();
    GatewayLeaser(const GatewayLeaser&) = delete;
    GatewayLeaser& operator=(const GatewayLeaser&) = delete;

    // The first call starts the lease thread; later calls do nothing.
    void start();
    // Sets the stop flag; when a mapping was made, deletes it from the gateway
    // and returns after that call. An attempt that is running meanwhile deletes
    // its own fresh mapping instead of keeping it.
    void stop();

    std::optional<Mapping> mapped() const;
    int external_port() const;
    int internal_port() const;
    // Whether the lease thread is running (started and not yet ended).
    bool running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::jthread thread_;  // the lease thread, joined by the destructor
};

}  // namespace vesk::gateway_lease
