// meshsim: simulated Meshtastic boards on one simulated air, each serving the stream API on
// its own loopback TCP port, for demos and manual runs of the program against "boards".
//
//   meshsim [--boards N] [--base-port P] [--first-node 0xHEX] [--preset NAME] [--airtime]
//           [--scale X] [--loss P] [--latency-ms MS] [--first-role ROLE] [--role-boards N]
//           [--first-mqtt HOST:PORT] [--mqtt-boards N] [--run-seconds S]
//           [--duty-cycle] [--duty-cycle-percent P] [--airtime-log FILE] [--relay-all]
//           [--telemetry-seconds S] [--region NAME]
//
// --first-role gives the first board (or the first N boards, with --role-boards N) that
// device role, for hubs; the other boards are clients. --first-mqtt switches the first board's
// MQTT module on with the client proxy (the first N boards' with --mqtt-boards N), so that the
// program on it carries the board's broker traffic to that broker (a hub joining cities).
// --duty-cycle holds every board to its region's duty cycle over a rolling simulated hour
// (EU868: 10 %), past it refusing its client's packets and dropping its relays and
// acknowledgements as the firmware does; --duty-cycle-percent sets the limit instead.
// --airtime-log appends one line per transmission to FILE. --relay-all makes every board relay every packet not addressed to it
// (the upper bound) instead of the firmware's managed flooding and next-hop routing.
// --telemetry-seconds sets the simulated seconds between two device telemetry reports of a
// board to its client (air_util_tx, channel_utilization; default 60, 0: none). --region gives
// every board that LoRa region (its name in the board's settings: EU_868, the default, US, ...).
//
// Prints one line per board ("node 0x... port ...") and runs until interrupted, or for S
// seconds.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "meshtastic/config.pb.h"
#include "tools/meshsim/sim.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "meshsim: %s\nusage: meshsim [--boards N] [--base-port P] [--first-node 0xHEX] [--preset NAME]\n"
                 "               [--airtime] [--scale X] [--loss P] [--latency-ms MS] [--first-role ROLE]\n"
                 "               [--role-boards N] [--first-mqtt HOST:PORT] [--mqtt-boards N]\n"
                 "               [--run-seconds S] [--duty-cycle] [--duty-cycle-percent P]\n"
                 "               [--airtime-log FILE] [--relay-all] [--telemetry-seconds S] [--region NAME]\n",
                 why);
    std::exit(2);
}
// The command line, read.
struct Args {
    int boards = 2;
    int base_port = 0;
    unsigned long first = 0x5a1d0001;
    meshtastic::Config_LoRaConfig_ModemPreset preset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST;
    meshtastic::Config_LoRaConfig_RegionCode region = meshtastic::Config_LoRaConfig_RegionCode_EU_868;
    meshtastic::Config_DeviceConfig_Role first_role = meshtastic::Config_DeviceConfig_Role_CLIENT;
    vesk::meshsim::AirOptions air;
    vesk::meshsim::LinkSpec link;
    double run_seconds = -1;
    int role_boards = 1;
    int mqtt_boards = 1;
    std::string first_mqtt;
    std::string airtime_log;
};

// Reads the command line into `args`; a bad option or value ends the program with the usage.
Args parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        try {
            if (a == "--boards")
                args.boards = std::stoi(value());
            else if (a == "--base-port")
                args.base_port = std::stoi(value());
            else if (a == "--first-node")
                args.first = std::stoul(value(), nullptr, 16);
            else if (a == "--preset") {
                if (!meshtastic::Config_LoRaConfig_ModemPreset_Parse(value(), &args.preset)) usage("unknown preset");
            } else if (a == "--first-role") {
                if (!meshtastic::Config_DeviceConfig_Role_Parse(value(), &args.first_role)) usage("unknown role");
            } else if (a == "--role-boards")
                args.role_boards = std::stoi(value());
            else if (a == "--airtime")
                args.air.airtime = true;
            else if (a == "--scale")
                args.air.airtime_scale = std::stod(value());
            else if (a == "--loss")
                args.link.loss = std::stod(value());
            else if (a == "--run-seconds")
                args.run_seconds = std::stod(value());
            else if (a == "--first-mqtt")
                args.first_mqtt = value();
            else if (a == "--mqtt-boards")
                args.mqtt_boards = std::stoi(value());
            else if (a == "--duty-cycle")
                args.air.duty_cycle = true;
            else if (a == "--duty-cycle-percent") {
                args.air.duty_cycle = true;
                args.air.duty_cycle_percent = std::stod(value());
                if (!(args.air.duty_cycle_percent > 0 && args.air.duty_cycle_percent <= 100))
                    usage("--duty-cycle-percent must be in (0, 100]");
            } else if (a == "--telemetry-seconds") {
                const long seconds = std::stol(value());
                if (seconds < 0 || seconds > 86400) usage("--telemetry-seconds must be 0..86400");
                args.air.telemetry_interval = std::chrono::seconds(seconds);
            } else if (a == "--airtime-log")
                args.airtime_log = value();
            else if (a == "--relay-all")
                args.air.relay_all = true;
            else if (a == "--region") {
                if (!meshtastic::Config_LoRaConfig_RegionCode_Parse(value(), &args.region)) usage("unknown region");
            } else if (a == "--latency-ms")
                args.link.latency = std::chrono::milliseconds(std::stol(value()));
            else
                usage(("unknown option " + a).c_str());
        } catch (const std::exception&) {
            usage(("bad value for " + a).c_str());
        }
    }
    if (args.boards < 1 || args.boards > 64) usage("--boards must be 1..64");
    if (args.role_boards < 0 || args.role_boards > args.boards) usage("--role-boards must be 0..boards");
    if (args.mqtt_boards < 0 || args.mqtt_boards > args.boards) usage("--mqtt-boards must be 0..boards");
    if (args.base_port < 0 || args.base_port + args.boards > 65535) usage("bad --base-port");
    if (args.link.loss < 0 || args.link.loss > 1) usage("--loss must be 0..1");
    return args;
}

// Opens the air time log `path` (appended to) and has `air` write one line per transmission to
// it: seconds since the start, transmitting board, origin, destination, packet id, port
// number, bytes on air, air time in seconds (unscaled), "relay" or "own", "ack" or "data".
void log_transmissions(const std::string& path, vesk::meshsim::AirOptions& air) {
    std::FILE* log = std::fopen(path.c_str(), "a");
    if (!log) usage(("cannot open " + path).c_str());
    std::setvbuf(log, nullptr, _IOLBF, 0);
    const auto start = std::chrono::steady_clock::now();
    air.on_transmission = [log, start](const vesk::meshsim::Transmission& t) {
        std::fprintf(log, "%.3f\t0x%x\t0x%x\t0x%x\t%u\t%d\t%zu\t%.4f\t%s\t%s\n",
                     std::chrono::duration<double>(t.ended - start).count(), t.board, t.from, t.to, t.packet_id,
                     t.portnum, t.bytes_on_air, t.airtime_seconds, t.relayed ? "relay" : "own",
                     t.acknowledgement ? "ack" : "data");
    };
}

// Adds the boards the command line asks for, each printed, every two of them linked.
void add_boards(vesk::meshsim::Simulator& sim, const Args& args) {
    for (int i = 0; i < args.boards; ++i) {
        vesk::meshsim::BoardSpec spec;
        spec.node_num = static_cast<std::uint32_t>(args.first + static_cast<unsigned long>(i));
        spec.preset = args.preset;
        spec.region = args.region;
        spec.role = i < args.role_boards ? args.first_role : meshtastic::Config_DeviceConfig_Role_CLIENT;
        spec.tcp_port = args.base_port == 0 ? 0 : static_cast<std::uint16_t>(args.base_port + i);
        spec.announce_on_start = false;
        if (i < args.mqtt_boards && !args.first_mqtt.empty()) {
            spec.mqtt_enabled = true;
            spec.mqtt_proxy_to_client = true;
            spec.mqtt_address = args.first_mqtt;
        }
        auto& b = sim.add_board(spec);
        std::printf("node 0x%x port %u\n", b.node_num(), b.port());
    }
    for (auto* a : sim.boards())
        for (auto* b : sim.boards())
            if (a != b) sim.set_link(a->node_num(), b->node_num(), args.link);
}
}  // namespace

int main(int argc, char** argv) {
    Args args = parse_args(argc, argv);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (!args.airtime_log.empty()) log_transmissions(args.airtime_log, args.air);
    vesk::meshsim::Simulator sim(args.air);
    add_boards(sim, args);
    sim.announce_all();
    std::fflush(stdout);
    const double run_seconds = args.run_seconds;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(run_seconds < 0 ? 0 : run_seconds);
    while (!g_stop && (run_seconds < 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
