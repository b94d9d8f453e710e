/*
 * Finds a router's WAN control URL by passing one result down a chain. discover_igd calls
 * _ssdp_search for a description URL, _parse_device_description fetches it, and parse_description
 * walks the XML and resolves the control URL against the place the document came from. The
 * functions share no state: sockets, URL handles, address lists and XML trees belong to one call
 * and are released by their owners on return or throw. An empty optional means that nothing
 * suitable was found, while a failed step throws GatewayError, except where a helper turns it into
 * an empty or false result.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "gateway_lease/gateway_lease.h"
#include "gateway_lease/http_client.h"
#include "platform/net/unique_fd.h"
#include "platform/text/ascii.h"

namespace vesk::gateway_lease {

namespace {

// Swallows whatever the translation or the logger throws, so that a failed diagnostic cannot end
// the search loop, which logs and carries on.
void log_debug(std::string_view key, const std::map<std::string, std::string>& vars) {
    try {
        vesk::logging::get_logger("gateway_lease")->debug(vesk::locale::LocaleManager::tr(key, vars));
    } catch (...) {}
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Ties a curl URL handle to a unique_ptr, so it is also released when parse_url throws after
// allocating it.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

Url parse_url(const std::string& text) {
    Url u(curl_url());
    if (!u) throw GatewayError("cannot parse URLs");
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK) {
        throw GatewayError("not a usable URL: " + text + " (" + curl_url_strerror(rc) + ")");
    }
    return u;
}

// An absent part and a failed read both give nothing. curl allocates the text, so it is copied
// before curl_free and the result does not depend on the handle.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
}

bool has_scheme(const std::string& ref) {
    if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
    for (char ch : ref) {
        if (ch == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
            return false;
        }
    }
    return false;
}

// Connects a UDP socket to (host, port) without sending and returns the local
// address the system chose.
std::string local_address_towards(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Restricting the lookup to IPv4 makes the results fit the AF_INET socket and the sockaddr_in
    // used below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        throw GatewayError("cannot resolve " + host + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    net::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) throw GatewayError("socket: " + errno_text(errno));
    // Only the first resolved address is tried. Connecting fixes the route and with it the source
    // address, which getsockname then reads; before this step the socket has no specific address.
    if (::connect(sock.get(), found->ai_addr, found->ai_addrlen) != 0) {
        throw GatewayError("no route to " + host + ": " + errno_text(errno));
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        throw GatewayError("getsockname: " + errno_text(errno));
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

// A timeval of zero means "no time-out" to the socket options, so the result is kept above zero.
// 2.5 gives 2 s and 500000 us; 0.0000004 truncates to 0 us and is raised to 1000 us.
timeval to_timeval(double seconds) {
    timeval tv{};
    if (seconds <= 0) seconds = 0.001;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    return tv;
}

// Text of an element as a tree reader sees it: the character data before its
// first child element.
std::string leading_text(xmlNodePtr element) {
    // Comments between text nodes are skipped and the pieces joined: "a<!--x-->b" gives "ab",
    // while "a<b/>c" gives "a".
    std::string out;
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) break;
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
            out += reinterpret_cast<const char*>(c->content);
        }
    }
    return out;
}

// Compares the namespace URI rather than the prefix, so a document may bind any prefix to it.
// Elements without a namespace have a null ns, which must be tested before href is read.
bool in_device_ns(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0 &&
           DEVICE_NAMESPACE == reinterpret_cast<const char*>(node->ns->href);
}

// Looks at direct children only; a namesake nested deeper does not count, and the first of several
// wins.
xmlNodePtr first_child(xmlNodePtr parent, const char* name) {
    for (xmlNodePtr c = parent->children; c; c = c->next) {
        if (in_device_ns(c, name)) return c;
    }
    return nullptr;
}

bool accepted_service_type(const std::string& type) {
    return std::find(std::begin(WAN_SERVICE_TYPES), std::end(WAN_SERVICE_TYPES), type) != std::end(WAN_SERVICE_TYPES);
}

}  // namespace

std::string _build_search_request(std::string_view target, std::string_view addr, std::uint16_t port) {
    std::string out;
    out += "M-SEARCH * HTTP/1.1\r\n";
    out += "HOST: ";
    out += addr;
    out += ":" + std::to_string(port) + "\r\n";
    out += "MAN: \"ssdp:discover\"\r\n";
    out += "MX: " + std::to_string(SSDP_MX) + "\r\n";
    out += "ST: ";
    out += target;
    out += "\r\n\r\n";
    return out;
}

// The colon is tested at index name.size(), so for "LOCATION" it must be the ninth character;
// "LOCATION : x" does not match. The length test before it keeps that index inside the line.
std::optional<std::string> _extract_header(std::string_view response, std::string_view name) {
    // Lines end at LF; each line must begin with the name (any case) and a colon.
    std::size_t pos = 0;
    while (pos <= response.size()) {
        std::size_t end = response.find('\n', pos);
        if (end == std::string_view::npos) end = response.size();
        std::string_view line = response.substr(pos, end - pos);
        if (line.size() > name.size() && line[name.size()] == ':') {
            if (text::ascii_iequals(line.substr(0, name.size()), name)) {
                // White space after the colon is skipped, line breaks included: the
                // value may start on a following line.
                std::size_t v = pos + name.size() + 1;
                while (v < response.size() && std::isspace(static_cast<unsigned char>(response[v]))) ++v;
                std::size_t vend = response.find('\n', v);
                if (vend == std::string_view::npos) vend = response.size();
                std::string_view value = response.substr(v, vend - v);
                if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
                // ".+" needs at least one character before the end of the line.
                if (!value.empty()) return text::trim_ascii(value);
            }
        }
        if (end == response.size()) break;
        pos = end + 1;
    }
    return std::nullopt;
}

bool location_matches_sender(const std::string& location, const std::string& sender_ip) {
    try {
        Url u = parse_url(location);
        const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
        if (!scheme || (text::ascii_lower(*scheme) != "http" && text::ascii_lower(*scheme) != "https")) return false;
        const auto host = url_part(u.get(), CURLUPART_HOST);
        if (!host) return false;
        in_addr a{}, b{};
        if (::inet_pton(AF_INET, host->c_str(), &a) != 1) return false;
        if (::inet_pton(AF_INET, sender_ip.c_str(), &b) != 1) return false;
        return a.s_addr == b.s_addr;
    } catch (const GatewayError&) {
        return false;
    }
}

std::string resolve_url(const std::string& base, const std::string& reference) {
    // Parsed before the shortcuts below, so an unusable base throws even when the reference is
    // empty or absolute.
    Url u = parse_url(base);
    if (reference.empty()) return base;
    if (has_scheme(reference)) return reference;
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0);
    if (rc != CURLUE_OK) {
        throw GatewayError("cannot resolve " + reference + " against " + base);
    }
    auto out = url_part(u.get(), CURLUPART_URL);
    if (!out) throw GatewayError("cannot resolve " + reference + " against " + base);
    return *out;
}

std::string url_host(const std::string& url) {
    Url u = parse_url(url);
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) throw GatewayError("URL without host: " + url);
    return text::ascii_lower(*host);
}

std::optional<GatewayService> parse_description(std::string_view xml, const std::string& location) {
    // The parser may not load anything over the network, and its messages are kept off stderr. The
    // size must fit an int; the default description limit of 262144 bytes is far below that.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), location.c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) throw GatewayError("device description is not well-formed XML: " + location);
    // The guard owns every node visited below; the returned service holds copies of the text, so
    // it outlives the tree.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> guard(doc, xmlFreeDoc);
    // Document order, any depth; iterative so that deep nesting cannot exhaust
    // the stack.
    std::vector<xmlNodePtr> stack;
    if (xmlNodePtr root = xmlDocGetRootElement(doc)) stack.push_back(root);
    while (!stack.empty()) {
        xmlNodePtr node = stack.back();
        stack.pop_back();
        if (node->type != XML_ELEMENT_NODE) continue;
        // A service lacking either element, or of another type, is no error: the walk goes on into
        // its children and then to later nodes.
        if (in_device_ns(node, "service")) {
            xmlNodePtr type_el = first_child(node, "serviceType");
            xmlNodePtr url_el = first_child(node, "controlURL");
            if (type_el && url_el) {
                const std::string type = text::trim_ascii(leading_text(type_el));
                if (accepted_service_type(type)) {
                    return GatewayService{resolve_url(location, text::trim_ascii(leading_text(url_el))), type};
                }
            }
        }
        // Children are pushed last to first because the stack pops the newest. For children A and
        // B, A is popped first and its whole subtree is visited before B.
        for (xmlNodePtr c = node->last; c; c = c->prev) {
            if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
        }
    }
    return std::nullopt;
}

// Failure becomes an empty result because the address is only a preference: _ssdp_search then
// leaves the interface choice to the system.
std::optional<std::string> _guess_lan_ip(const DiscoveryOptions& options) {
    try {
        return local_address_towards(options.route_probe_addr, options.route_probe_port);
    } catch (const GatewayError&) {
        return std::nullopt;
    }
}

std::string _local_ip_towards(const std::string& peer_host, std::uint16_t port) {
    if (peer_host.empty()) throw GatewayError("no host to reach");
    return local_address_towards(peer_host, port);
}

// One socket sends both searches and receives the answers. Failures to create or configure it
// throw, but trouble with the interface, the bind or a send is only logged, since the other search
// or the default route may still work.
std::optional<std::string> _ssdp_search(double timeout, const DiscoveryOptions& options) {
    const auto local_ip = _guess_lan_ip(options);
    net::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) throw GatewayError("socket: " + errno_text(errno));
    const int one = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        throw GatewayError("SO_REUSEADDR: " + errno_text(errno));
    }
    if (local_ip) {
        in_addr iface{};
        ::inet_pton(AF_INET, local_ip->c_str(), &iface);
        if (::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
            log_debug("log_upnp_send_failed", {{"error", "IP_MULTICAST_IF: " + errno_text(errno)}});
        }
        // The port stays 0, so the system picks a free one and answers come back to it.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = iface;
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            log_debug("log_upnp_send_failed", {{"error", "bind: " + errno_text(errno)}});
        }
    }
    // Bounds each sendto; receiving is bounded by poll and the deadline instead.
    const timeval tv = to_timeval(timeout);
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        throw GatewayError("SO_SNDTIMEO: " + errno_text(errno));
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(options.ssdp_port);
    if (::inet_pton(AF_INET, options.ssdp_addr.c_str(), &group.sin_addr) != 1) {
        throw GatewayError("not an IPv4 address: " + options.ssdp_addr);
    }
    for (std::string_view target : SSDP_SEARCH_TARGETS) {
        // HOST keeps the standard group and port even when the options direct the datagrams
        // elsewhere.
        const std::string request = _build_search_request(target, SSDP_ADDR, SSDP_PORT);
        if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                     sizeof group) < 0) {
            log_debug("log_upnp_send_failed", {{"error", "sendto: " + errno_text(errno)}});
        }
    }

    using clock = std::chrono::steady_clock;
    // One deadline covers the whole wait, so ignored answers do not extend it: with a time-out of
    // 3.0, an answer rejected after 1.2 s leaves 1.8 s. The steady clock is unaffected by changes
    // of the system time.
    const auto deadline = clock::now() + std::chrono::duration<double>(timeout);
    std::vector<char> buffer(SSDP_ANSWER_BUFFER);
    for (;;) {
        const auto remaining = std::chrono::duration<double>(deadline - clock::now()).count();
        if (remaining <= 0) break;
        pollfd pfd{sock.get(), POLLIN, 0};
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and end the
        // search before the deadline.
        const int r = ::poll(&pfd, 1, static_cast<int>(std::ceil(remaining * 1000.0)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // time-out or error: stop listening
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // Readiness reported by poll does not guarantee a datagram, so the read must not block;
        // EAGAIN goes back to waiting with the time that is left.
        const ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        char sender[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        const auto location = _extract_header(
            detail::drop_invalid_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(n))), "LOCATION");
        if (!location || location->empty()) continue;
        // A host may only announce itself: an answer pointing anywhere else would
        // let any host on the LAN steer the description fetch and the SOAP calls.
        if (!location_matches_sender(*location, sender)) {
            log_debug("log_upnp_answer_ignored", {{"addr", sender}});
            continue;
        }
        // The first answer to pass ends the search; later ones stay unread and vanish with the
        // socket.
        return location;
    }
    return std::nullopt;
}

std::optional<GatewayService> _parse_device_description(const std::string& location, const DiscoveryOptions& options) {
    const auto answer =
        detail::http_request(location, nullptr, {}, options.http_timeout, options.max_description_bytes);
    // Any status outside 200 to 299 is a failure, so the body of an error page never reaches the
    // XML parser.
    if (answer.status < 200 || answer.status > 299) {
        throw GatewayError("device description " + location + " answered HTTP " + std::to_string(answer.status));
    }
    return parse_description(answer.body, location);
}

// The time-out covers only the listening; the fetch is given options.http_timeout. A caller cannot
// tell a missing answer from a description without an accepted service, as both give nothing.
std::optional<GatewayService> discover_igd(double timeout, const DiscoveryOptions& options) {
    const auto location = _ssdp_search(timeout, options);
    if (!location) return std::nullopt;
    return _parse_device_description(*location, options);
}

}  // namespace vesk::gateway_lease
