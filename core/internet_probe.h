// Whether the internet is reachable, as the device link and the debug log
// decide it: a TCP connection to port 53 of a resolver, tried for each entry
// of the setting "internet_probe_resolvers" in turn (two public resolvers when
// the setting is absent or empty). An entry "a.b.c.d:PORT" names another port
// (a resolver on loopback in tests); an entry whose port is no number from 1
// to 65535, or whose host is no IPv4 address, is skipped. Only these
// addresses are ever contacted, so that a test or a private network keeps
// the probe off the internet.
//
// Blocking; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::internet_probe {

// The resolvers the probe tries, in order.
std::vector<std::string> resolvers(const nlohmann::ordered_json& settings);
// True as soon as one resolver accepts a connection within `timeout_sec`.
bool internet_reachable(const nlohmann::ordered_json& settings, double timeout_sec);

}  // namespace vesk::internet_probe
