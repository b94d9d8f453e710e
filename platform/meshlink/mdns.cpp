/*
 * Collects the boards announced over mDNS during a fixed time window. browse_meshtastic sets up an
 * Avahi client and browser, then sleeps while Avahi's own thread runs the callbacks: on_browse
 * starts a resolver for each new service, and on_resolved stores its address. Both report through
 * one BrowseState on the caller's stack, which must outlive that thread's work.
 */
#include "platform/meshlink/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vesk::meshlink {
namespace {

struct BrowseState {
    // Set before the event thread starts and not changed afterwards, so the callbacks read it
    // without the mutex, which guards found and failure.
    AvahiClient* client = nullptr;
    std::mutex mutex;
    std::vector<MdnsService> found;
    std::string failure;
};

void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                 const char*, const char*, const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                 AvahiLookupResultFlags, void* userdata) {
    auto* st = static_cast<BrowseState*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        std::lock_guard lock(st->mutex);
        st->found.push_back(MdnsService{name != nullptr ? name : "", text, port});
    }
    // Avahi leaves the resolver to its callback, so it is freed after a failed lookup too.
    avahi_service_resolver_free(r);
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name,
               const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* st = static_cast<BrowseState*>(userdata);
    if (event == AVAHI_BROWSER_NEW) {
        // Announcements come per interface and protocol, so a board reachable in several ways can
        // be listed more than once.
        avahi_service_resolver_new(st->client, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                   static_cast<AvahiLookupFlags>(0), on_resolved, st);
    } else if (event == AVAHI_BROWSER_FAILURE) {
        std::lock_guard lock(st->mutex);
        st->failure = avahi_strerror(avahi_client_errno(st->client));
    }
}

}  // namespace

std::vector<MdnsService> browse_meshtastic(std::chrono::milliseconds duration) {
    // Declared first so that it is destroyed last: the client uses this poll and must be freed
    // before it on each path.
    std::unique_ptr<AvahiThreadedPoll, decltype(&avahi_threaded_poll_free)> poll(avahi_threaded_poll_new(),
                                                                                 avahi_threaded_poll_free);
    if (!poll) throw std::runtime_error("mDNS: cannot create the event loop");
    BrowseState st;
    int error = 0;
    st.client = avahi_client_new(avahi_threaded_poll_get(poll.get()), static_cast<AvahiClientFlags>(0), nullptr,
                                 nullptr, &error);
    if (st.client == nullptr) throw std::runtime_error(std::string("mDNS: ") + avahi_strerror(error));
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(st.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kMeshtasticServiceType, nullptr,
                                  static_cast<AvahiLookupFlags>(0), on_browse, &st);
    if (browser == nullptr) {
        // The error text is read through the client, so it is copied before the client is freed.
        std::string why = avahi_strerror(avahi_client_errno(st.client));
        avahi_client_free(st.client);
        throw std::runtime_error("mDNS: " + why);
    }
    avahi_threaded_poll_start(poll.get());
    std::this_thread::sleep_for(duration);
    // Stopping waits for the event thread to end; after that no callback can touch st or the Avahi
    // objects freed below.
    avahi_threaded_poll_stop(poll.get());
    avahi_service_browser_free(browser);
    avahi_client_free(st.client);  // also frees resolvers still running
    std::lock_guard lock(st.mutex);
    // A failed browse throws even when some services were already found.
    if (!st.failure.empty()) throw std::runtime_error("mDNS: " + st.failure);
    return st.found;
}

}  // namespace vesk::meshlink
