// A bare hub for the tests: one board over TCP, a radio carrier on it and a broker link, driven
// by lines on standard input and reporting on standard output. Each hub runs as a process of
// its own, so that two hubs never share the in-process bus.
//
//   usage: broker_span_hub_probe <board tcp port>
//   environment: TK_VESK_HOME (settings, deployment file, log)
//
// Input lines:  BCAST <hex frame> | SEND <dest node, decimal> <hex frame> | QUIT
// Output lines: STARTED <0|1> | STATE <0|1> | SENT <0|1> | FRAME <sender hex> <via mqtt 0|1> <hex>
//               | BYE
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "air_carrier/air_carrier.h"
#include "core/logging.h"
#include "broker_span/broker_span.h"
#include "platform/meshlink/board_client.h"
#include "platform/text/hex.h"

namespace {

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::cout << line << std::endl;
}

// The frame a command names in hexadecimal; nothing is sent for text that is none.
vesk::air_carrier::Bytes unhex(const std::string& s) {
    return vesk::text::from_hex(s).value_or(vesk::air_carrier::Bytes{});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: broker_span_hub_probe <board tcp port>\n";
        return 2;
    }
    vesk::logging::setup_logging();
    vesk::meshlink::ClientOptions co;
    co.config_timeout = std::chrono::seconds(60);
    std::shared_ptr<vesk::meshlink::BoardClient> board;
    try {
        board = vesk::meshlink::BoardClient::open_tcp("127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[1])), co);
    } catch (const std::exception& e) {
        std::cerr << "board: " << e.what() << "\n";
        say("STARTED 0");
        return 1;
    }
    const vesk::air_carrier::InterfacePtr iface = board;

    auto carrier = std::make_shared<vesk::air_carrier::AirCarrier>(iface);
    carrier->subscribe([](std::uint32_t sender, const vesk::air_carrier::Bytes& frame, bool via_mqtt) {
        char node[16];
        std::snprintf(node, sizeof node, "%08x", sender);
        say(std::string("FRAME ") + node + " " + (via_mqtt ? "1" : "0") + " " + vesk::text::to_hex(frame));
    });

    std::atomic<vesk::broker_span::BrokerSpan*> span_ptr{nullptr};
    auto span = std::make_unique<vesk::broker_span::BrokerSpan>(iface, [&span_ptr] {
        auto* s = span_ptr.load();
        say(std::string("STATE ") + (s != nullptr && s->is_connected() ? "1" : "0"));
    });
    span_ptr = span.get();
    say(std::string("STARTED ") + (span->start() ? "1" : "0"));

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto sp = line.find(' ');
        const std::string cmd = line.substr(0, sp);
        const std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
        if (cmd == "QUIT") break;
        if (cmd == "BCAST") {
            say(std::string("SENT ") + (carrier->send_frame(unhex(rest)) ? "1" : "0"));
        } else if (cmd == "SEND") {
            const auto sp2 = rest.find(' ');
            const auto dest = static_cast<std::uint32_t>(std::stoul(rest.substr(0, sp2)));
            say(std::string("SENT ") + (carrier->send_frame(unhex(rest.substr(sp2 + 1)), dest) ? "1" : "0"));
        }
    }
    span->stop();
    carrier->unsubscribe();
    board->close();
    say("BYE");
    vesk::logging::flush_logging();
    return 0;
}
