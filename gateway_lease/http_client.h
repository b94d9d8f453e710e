// Plain HTTP GET and POST for the gateway's description and control URLs.
// Internal to gateway_lease; blocks the calling thread; any thread may call it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::gateway_lease::detail {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// One request to `url` (http or https only, never through a proxy, no
// redirects). With `post_body` it is a POST of those bytes. The connection and
// every stall of the transfer are bounded by `timeout` seconds, the whole
// exchange by a few times that. A body longer than `max_body` bytes fails.
// Throws GatewayError on every transport failure; the status is not checked.
HttpAnswer http_request(const std::string& url, const std::string* post_body, const std::vector<std::string>& headers,
                        double timeout, std::size_t max_body);

// The errorCode of a UPnP SOAP fault body, or -1.
int soap_fault_code(const std::string& body);

// `bytes` as UTF-8 with every invalid sequence dropped.
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace vesk::gateway_lease::detail
