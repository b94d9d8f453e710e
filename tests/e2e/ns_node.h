// The node executable run inside a network namespace, and the JSON a command prints.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/topology.h"
#include "tests/support/netns.h"

namespace vesk::e2e {

// The node executable inside `ns` with `home` as its base directory; its output and log lines
// together in `out`.
inline RunResult in_ns(const vesk::testing::NetNs& ns, const fs::path& home, std::vector<std::string> args) {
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

}  // namespace vesk::e2e
