// HTTPS GET for the release check and the census, over libcurl with certificate checks on.
#include <curl/curl.h>

#include <mutex>

#include "app/shell/app.h"

namespace vesk::shell {

namespace {

// Both documents are a few hundred bytes; a body beyond this bound is refused rather than
// held in memory.
constexpr std::size_t MAX_BODY = 1 << 20;

struct Sink {
    std::string body;
    bool too_big = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    if (sink->body.size() + len > MAX_BODY) {
        sink->too_big = true;
        return 0;
    }
    sink->body.append(data, len);
    return len;
}

}  // namespace

HttpsGet make_https_get(std::optional<std::string> ca_file) {
    return [ca_file](const std::string& url, double timeout) -> HttpResult {
        // libcurl and its TLS library are set up at the first request, not when the program
        // starts: a client may never make one, and the set-up reads the TLS configuration.
        static std::once_flag init;
        std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        HttpResult out;
        CURL* curl = curl_easy_init();
        if (!curl) {
            out.error = "no HTTP client";
            return out;
        }
        Sink sink;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        if (ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (sink.too_big) {
            out.error = "response too large";
        } else if (rc != CURLE_OK) {
            out.error = curl_easy_strerror(rc);
        } else if (status != 200) {
            out.error = "HTTP status " + std::to_string(status);
        } else {
            out.body = std::move(sink.body);
        }
        return out;
    };
}

HttpsGet default_https_get() { return make_https_get(std::nullopt); }

}  // namespace vesk::shell
