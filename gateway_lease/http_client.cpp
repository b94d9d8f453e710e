/*
 * Runs one blocking libcurl exchange per call and turns the outcome into an HttpAnswer or a
 * GatewayError; a second entry point digs the numeric errorCode out of a SOAP fault with libxml2.
 * A request has its own easy handle, body sink and header list, so concurrent calls share just the
 * one-time library set-up, which both entry points trigger before they use a library. The HTTP
 * status is passed on unjudged, so a caller can hand the body of an error answer to the fault
 * parser.
 */
#include "gateway_lease/http_client.h"

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "gateway_lease/gateway_lease.h"

namespace vesk::gateway_lease::detail {

namespace {

void global_init() {
    // Requests may come from several threads at once. call_once makes the late ones wait until
    // both libraries are ready.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        xmlInitParser();
    });
}

struct Sink {
    std::string body;
    std::size_t max_body;
    bool overflow = false;
};

std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Checked before the append, so the body never grows past max_body. With a limit of 4096 and
    // 4000 bytes held, a chunk of 96 still fits and one of 97 aborts.
    if (sink->body.size() + n > sink->max_body) {
        sink->overflow = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string drop_invalid_utf8(std::string_view in) { return text::drop_invalid_utf8(in); }

HttpAnswer http_request(const std::string& url, const std::string* post_body, const std::vector<std::string>& headers,
                        double timeout, std::size_t max_body) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw GatewayError("cannot create an HTTP client");
    CURL* c = curl.get();
    Sink sink{{}, max_body};
    char error[CURL_ERROR_SIZE] = {};
    // A timeout of 0.3 s gives 300 ms to connect, 1200 ms for the whole exchange and a stall limit
    // of 1 s, as curl counts stalls in whole seconds. The floor of 1 matters because curl reads 0
    // as its default or as no limit.
    const long timeout_ms = std::max(1L, std::lround(timeout * 1000.0));
    const long stall_s = std::max(1L, std::lround(std::ceil(timeout)));

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // The gateway is on the LAN: no other scheme, no proxy from the environment,
    // no redirect to another host.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 4 * timeout_ms);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& h : headers) {
        // Appending to an existing list returns the same head. The old pointer is therefore
        // released before the reset, which would otherwise free the list just extended.
        curl_slist* next = curl_slist_append(list.get(), h.c_str());
        if (!next) throw GatewayError("cannot build HTTP headers");
        (void)list.release();
        list.reset(next);
    }
    if (post_body) {
        // Gateways answer the body directly; no 100-continue round trip.
        curl_slist* next = curl_slist_append(list.get(), "Expect:");
        if (!next) throw GatewayError("cannot build HTTP headers");
        (void)list.release();
        list.reset(next);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl keeps the pointer and does not copy the bytes, so post_body must outlive
        // curl_easy_perform.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    }
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    const CURLcode rc = curl_easy_perform(c);
    // Comes before the rc check: the aborted write also makes rc an error, whose text would not
    // name the limit.
    if (sink.overflow) {
        throw GatewayError("answer of " + url + " exceeds " + std::to_string(max_body) + " bytes");
    }
    if (rc != CURLE_OK) {
        throw GatewayError(url + ": " + (error[0] ? error : curl_easy_strerror(rc)));
    }
    HttpAnswer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return answer;
}

int soap_fault_code(const std::string& body) {
    if (body.empty()) return -1;
    global_init();
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "fault.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return -1;
    int code = -1;
    std::vector<xmlNodePtr> stack;
    if (xmlNodePtr root = xmlDocGetRootElement(doc)) stack.push_back(root);
    // Children are pushed last to first and so popped in document order; the first usable
    // errorCode ends the walk.
    while (!stack.empty() && code < 0) {
        xmlNodePtr node = stack.back();
        stack.pop_back();
        if (node->type != XML_ELEMENT_NODE) continue;
        // libxml2 keeps the prefix apart from the name, so this matches errorCode under whatever
        // prefix the gateway chose.
        if (std::strcmp(reinterpret_cast<const char*>(node->name), "errorCode") == 0) {
            xmlChar* text = xmlNodeGetContent(node);
            const std::string value = text ? text::trim_ascii(reinterpret_cast<const char*>(text)) : "";
            xmlFree(text);
            // At most five digits, so stoi cannot overflow. "718" gives 718, while "-1", "718x" or
            // an empty element let the search go on.
            if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos && value.size() < 6) {
                code = std::stoi(value);
            }
            continue;
        }
        for (xmlNodePtr child = node->last; child; child = child->prev) stack.push_back(child);
    }
    xmlFreeDoc(doc);
    return code;
}

}  // namespace vesk::gateway_lease::detail
