// The node executable run inside a network namespace, and the JSON a command prints.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/topology.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/peers.h"

namespace vesk::e2e {

// The node executable inside `ns` with `home` as its base directory; its output and log lines
// together in `out`.
inline RunResult in_ns(const vesk::testkit::NetNs& ns, const fs::path& home, std::vector<std::string> args) {
    static int n = 0;
    const fs::path log = home / ("ns-run-" + std::to_string(++n) + ".log");
    args.insert(args.begin(), {"env", "TK_VESK_HOME=" + home.string(), node_exe()});
    RunResult r;
    r.status = ns.exec(args, log.string());
    r.out = slurp(log);
    return r;
}

// The JSON document on the last line of a command's output that holds one (its log lines
// come first); a discarded value when there is none.
inline Json last_json_line(const std::string& out) {
    std::string line;
    for (std::size_t p = 0, q; p < out.size(); p = q + 1) {
        q = out.find('\n', p);
        if (q == std::string::npos) q = out.size();
        const std::string l = out.substr(p, q - p);
        if (!l.empty() && (l[0] == '[' || l[0] == '{')) line = l;
    }
    return Json::parse(line, nullptr, false);
}

// A small DHT of real libtorrent nodes inside `ns` on `ip`, one node per port, its output in
// `log`; `router()` names the first node, the one a newcomer is told of.
class NsDht {
public:
    template <class Port>
    NsDht(const vesk::testkit::NetNs& ns, const std::string& ip, const std::vector<Port>& ports, fs::path log)
        : log_(std::move(log)),
          router_(ip + ":" + std::to_string(ports.at(0))),
          child_(ns.spawn(vesk::testkit::dht_command(ip, {ports.begin(), ports.end()}, "signal"), log_.string())) {}

    bool started() const { return child_.started(); }
    // Waits until every node is up; false when the DHT ended or did not come up in time.
    bool wait_ready() {
        wait_until([&] { return up() || !child_.alive(); }, std::chrono::seconds(60));
        return up();
    }
    std::string log() const { return slurp(log_); }
    const std::string& router() const { return router_; }
    void stop() { child_.stop(); }

private:
    bool up() const { return slurp(log_).find("ready") != std::string::npos; }

    fs::path log_;
    std::string router_;
    vesk::testkit::ChildProcess child_;
};

}  // namespace vesk::e2e
