// Real peers of the tests: outside programs a test runs beside the program's parts (coturn's
// STUN server, mosquitto, miniupnpd and nft) and a small Mainline DHT of real libtorrent nodes
// (dht_nodes.py beside this header, run by a python3 that has libtorrent). Each is looked up
// when a test asks for it, never when the build is configured, so that a peer installed after
// the configuration is found and one removed since is reported as missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testkit {

// The path of the program `name` in PATH, else in the usual program folders (/usr/sbin among
// them: daemons live there, and a user's PATH may lack it); empty when it is not installed.
std::string find_program(const std::string& name);

// A python3 that imports libtorrent: the distribution's /usr/bin/python3 first (where the
// python3-libtorrent package installs the module), then python3 in PATH; empty when none does.
// Asked once per process.
std::string dht_python();

// The command that runs a DHT of real nodes on `ip`, one per port, each knowing the others.
// It prints "ready PORT PORT ..." once every node knows another, then runs until its standard
// input closes (`wait` "stdin") or until it is terminated ("signal"). Empty when there is no
// python3 with libtorrent.
std::vector<std::string> dht_command(const std::string& ip, const std::vector<std::uint16_t>& ports,
                                     const std::string& wait);

}  // namespace vesk::testkit
