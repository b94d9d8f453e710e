// vesk_e2e_node: one node of the network driven from the command line, for the end-to-end
// suite. Each run works on the base directory named by TK_VESK_HOME (settings, keys, store,
// deployment file) with the program's own parts: the composers' message builders, the
// identities, the message store with the governance rules, the subscription sync and the
// hub request client. What a user does at the keyboard, a command does here; everything
// that travels goes through the same code as in the program.
//
//   init --node ID --name NAME             keys, store, node.json; prints the identity
//   subscribe AREA [TITLE]                 records a subscription
//   post --area A --subject S --body B [--reply-to ID] [--to NODE] [--count N]
//                                          writes, signs and stores one message (or N, their
//                                          subjects numbered); prints the ids, one a line
//   sync HUB...                            one mail poll with each hub in turn
//                                          (HUB: host:port, or relay:PORT:TOKEN:HUBNODE)
//   catalog HUB                            creates the hub's catalogue areas
//   dump AREA                              the area's messages as JSON, oldest first
//   count AREA                             how many messages the area holds
//   areas                                  the store's areas with their subscription
//   inbox                                  the personal mail addressed to this node
//   gov --act ACT --area A [--arg X] [--root]
//                                          writes a governance record (root key or own key)
//   state AREA...                          governance state and message ids of the areas
//                                          as JSON (one area: its state; several: by area)
//   dht-find ROUTER                        peers of the swarm in the DHT (ROUTER: host:port)
//   dht-announce ROUTER PORT               stores PORT in the swarm
//
// Exit status 0 on success, 1 on a failure (the reason on standard error), 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "core/logging.h"
#include "store/models.h"
#include "core/paths.h"
#include "app/ui/compose.h"
#include "platform/clock/clock.h"
#include "app/ui/ui_text.h"
#include "core/config.h"
#include "frame_forge/deployment.h"
#include "ledger/post.h"
#include "nexus_caller/nexus_caller.h"
#include "nexus_caller/sync.h"
#include "stewardry/stewardry.h"
#include "swarm_meet/swarm_meet.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vesk::database::DatabaseManager;
using vesk::models::Message;
namespace nc = vesk::nexus_caller;

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "vesk_e2e_node: " << why << "\n";
    std::exit(2);
}

// Positional words and --name value pairs (a flag without a value is "1").
struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> opts;
    std::optional<std::string> opt(const std::string& name) const {
        auto it = opts.find(name);
        if (it == opts.end()) return std::nullopt;
        return it->second;
    }
    std::string need(const std::string& name) const {
        auto v = opt(name);
        if (!v) usage("missing --" + name);
        return *v;
    }
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 2; i < argc; ++i) {
        std::string w = argv[i];
        if (w.rfind("--", 0) == 0) {
            const std::string name = w.substr(2);
            if (name == "root") {
                a.opts[name] = "1";
            } else {
                if (i + 1 >= argc) usage("missing value for " + w);
                a.opts[name] = argv[++i];
            }
        } else {
            a.words.push_back(w);
        }
    }
    return a;
}

fs::path node_file() { return vesk::paths::base_dir() / "node.json"; }

// The node's id and name, written by init.
Json node_info() {
    std::ifstream in(node_file());
    if (!in) throw std::runtime_error("no node.json: run init first");
    return Json::parse(in);
}

std::string node_id() { return node_info().at("node_id").get<std::string>(); }

Json message_json(const Message& m) {
    Json j = m.to_dict();
    j["retracted"] = DatabaseManager::is_msg_retracted(m.area_name, m.msg_id);
    return j;
}

int cmd_init(const Args& a) {
    const auto num = vesk::frame_forge::try_normalize_node_id(a.need("node"));
    if (!num) usage("--node is no node id");
    const std::string id = nc::node_id_text(*num);
    Json info{{"node_id", id}, {"name", a.need("name")}};
    std::ofstream(node_file()) << info.dump(2);
    DatabaseManager::init_db();
    const auto signer = vesk::crypto::load_or_create_identity();
    info["pubkey"] = signer->public_key_hex();
    info["enc_pubkey"] = vesk::crypto::get_encryption_public_key_hex();
    std::cout << info.dump() << "\n";
    return 0;
}

int cmd_subscribe(const Args& a) {
    if (a.words.empty()) usage("subscribe AREA [TITLE]");
    DatabaseManager::add_echo_area(a.words[0], a.words.size() > 1 ? a.words[1] : a.words[0]);
    return 0;
}

// A post as the program makes it (the posting rule, signing, storing): throws what kept it out.
void stored_or_throw(const vesk::ledger::Posted& posted, const std::string& what) {
    posted.rethrow_error();
    if (posted.refused) {
        const auto& r = *posted.refused;
        if (r.refusal == vesk::ledger::PostRefusal::area_closed) {
            throw std::runtime_error("posting to " + r.area + " is refused: the area is " + r.area_state.value_or(""));
        }
        throw std::runtime_error("posting to " + r.area + " is refused: this author is banned there");
    }
    if (!posted.any_stored()) throw std::runtime_error("the store refused " + what);
}

int cmd_post(const Args& a) {
    const Json info = node_info();
    // The name the composers sign with: the settings' own name.
    const vesk::screens::Sender from{
        vesk::screens::own_name(vesk::config::ConfigManager::load_config(), info.at("name").get<std::string>()),
        info.at("node_id").get<std::string>(), vesk::clock::system_clock()->wall()};
    const std::string area = a.need("area");
    Message m;
    if (auto reply_to = a.opt("reply-to")) {
        const auto replied = DatabaseManager::get_message(*reply_to);
        if (!replied) throw std::runtime_error("no message " + *reply_to + " to reply to");
        auto built = vesk::screens::build_reply(area, *replied, area == "NETMAIL", a.need("body"), from);
        if (auto* err = std::get_if<vesk::screens::ComposeError>(&built)) throw std::runtime_error(err->key);
        m = std::get<Message>(built);
        if (auto subject = a.opt("subject")) m.subject = *subject;
    } else if (area == "NETMAIL") {
        auto to = vesk::screens::netmail_recipient(std::nullopt, a.need("to"));
        if (auto* err = std::get_if<vesk::screens::ComposeError>(&to)) throw std::runtime_error(err->key);
        m = vesk::screens::build_new(area, a.opt("to-user").value_or("Someone"), a.need("subject"), a.need("body"),
                                     std::get<std::string>(to), from);
    } else {
        m = vesk::screens::build_new(area, "All", a.need("subject"), a.need("body"), "*", from);
    }
    const int count = std::stoi(a.opt("count").value_or("1"));
    if (count < 1) usage("--count must be at least 1");
    for (int i = 0; i < count; ++i) {
        Message one = m;
        if (count > 1) {
            one.msg_id = vesk::stewardry::new_message_id();
            one.subject = m.subject + " " + std::to_string(i + 1);
        }
        const std::string id = one.msg_id;
        stored_or_throw(vesk::ledger::post({std::move(one)}), "the message");
        std::cout << id << "\n";
    }
    return 0;
}

// "host:port" or "relay:PORT:TOKEN:HUBNODE".
nc::RequestContext hub_road(const std::string& hub) {
    nc::RequestContext o;
    o.node_id = node_id();
    if (hub.rfind("relay:", 0) == 0) {
        const auto p1 = hub.find(':', 6), p2 = hub.find(':', p1 + 1);
        if (p1 == std::string::npos || p2 == std::string::npos) usage("bad relay road " + hub);
        o.targets = std::vector<nc::TcpTarget>{};
        o.relay = nc::RelaySettings{"127.0.0.1", std::stoi(hub.substr(6, p1 - 6)), hub.substr(p1 + 1, p2 - p1 - 1),
                                    hub.substr(p2 + 1)};
        return o;
    }
    const auto colon = hub.rfind(':');
    if (colon == std::string::npos) usage("bad hub " + hub);
    o.targets = std::vector<nc::TcpTarget>{{hub.substr(0, colon), std::stoi(hub.substr(colon + 1))}};
    return o;
}

int cmd_sync(const Args& a) {
    if (a.words.empty()) usage("sync HUB...");
    Json results = Json::array();
    nc::SyncArgs args;
    args.max_workers = 4;
    for (const auto& hub : a.words) results.push_back(nc::sync_all_subscriptions(hub_road(hub), args));
    std::cout << results.dump() << "\n";
    return 0;
}

int cmd_catalog(const Args& a) {
    if (a.words.size() != 1) usage("catalog HUB");
    const int added = nc::_discover_hub_catalog(hub_road(a.words[0]));
    std::cout << added << "\n";
    return 0;
}

int cmd_dump(const Args& a) {
    if (a.words.size() != 1) usage("dump AREA");
    Json out = Json::array();
    for (const auto& m : DatabaseManager::get_messages_for_area(a.words[0])) out.push_back(message_json(m));
    std::cout << out.dump() << "\n";
    return 0;
}

int cmd_count(const Args& a) {
    if (a.words.size() != 1) usage("count AREA");
    std::cout << DatabaseManager::get_messages_for_area(a.words[0]).size() << "\n";
    return 0;
}

int cmd_areas(const Args&) {
    Json out = Json::array();
    for (const auto& r : DatabaseManager::get_areas_with_counts()) {
        out.push_back(Json{{"name", r.name},
                           {"total", r.total_count},
                           {"subscribed", r.is_subscribed},
                           {"state", r.gov_state ? Json(*r.gov_state) : Json(nullptr)}});
    }
    std::cout << out.dump() << "\n";
    return 0;
}

int cmd_inbox(const Args&) {
    Json out = Json::array();
    for (const auto& m : DatabaseManager::get_messages_for_virtual_folder("IN", node_id()))
        out.push_back(message_json(m));
    std::cout << out.dump() << "\n";
    return 0;
}

int cmd_gov(const Args& a) {
    const Json info = node_info();
    vesk::stewardry::RecordOptions ro;
    ro.area = a.need("area");
    ro.arg = a.opt("arg").value_or("");
    Json rec;
    if (a.opt("root")) {
        const auto seed = vesk::crypto::load_or_create_key_file(vesk::paths::root_key_file());
        const vesk::crypto::SigningKey root(seed);
        rec = vesk::stewardry::make_record(a.need("act"), root, ro);
    } else {
        rec = vesk::stewardry::make_record(a.need("act"), *vesk::crypto::load_or_create_identity(), ro);
    }
    Message m = vesk::stewardry::build_governance_message(rec, info.at("name").get<std::string>(),
                                                          info.at("node_id").get<std::string>());
    const std::string id = m.msg_id;
    stored_or_throw(vesk::ledger::post({std::move(m)}), "the record");
    std::cout << id << "\n";
    return 0;
}

Json area_state(const std::string& area) {
    Json retracted = Json::array();
    for (const auto& id : DatabaseManager::get_retracted_ids(area)) retracted.push_back(id);
    Json mods = Json::array();
    for (const auto& k : DatabaseManager::get_moderators(area)) mods.push_back(k);
    Json ids = Json::array();
    for (const auto& m : DatabaseManager::get_messages_for_area(area)) ids.push_back(m.msg_id);
    const auto state = DatabaseManager::get_area_state(area);
    return Json{
        {"state", state ? Json(*state) : Json(nullptr)}, {"moderators", mods}, {"retracted", retracted}, {"ids", ids}};
}

// One area: its state; several: a map of area to state.
int cmd_state(const Args& a) {
    if (a.words.empty()) usage("state AREA...");
    if (a.words.size() == 1) {
        std::cout << area_state(a.words[0]).dump() << "\n";
        return 0;
    }
    Json out = Json::object();
    for (const auto& area : a.words) out[area] = area_state(area);
    std::cout << out.dump() << "\n";
    return 0;
}

vesk::swarm_meet::HostPort router(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) usage("bad router " + text);
    return {text.substr(0, colon), static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))};
}

template <class T>
T run_on_loop(asio::awaitable<T> op) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    // The endpoint's pending receive would keep the loop alive: the loop ends with the op.
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result = std::move(v);
        io.stop();
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return *result;
}

int cmd_dht(const Args& a, bool announce) {
    if (a.words.size() != (announce ? 2u : 1u)) usage(announce ? "dht-announce ROUTER PORT" : "dht-find ROUTER");
    vesk::swarm_meet::SwarmMeet meet({router(a.words[0])});
    if (announce) {
        const auto port = static_cast<std::uint16_t>(std::stoi(a.words[1]));
        const int accepted = run_on_loop<int>([&]() -> asio::awaitable<int> {
            co_await meet.start();
            const int n = co_await meet.announce(port);
            meet.close();
            co_return n;
        }());
        std::cout << accepted << "\n";
        return accepted > 0 ? 0 : 1;
    }
    const auto peers = run_on_loop<vesk::swarm_meet::PeerSet>([&]() -> asio::awaitable<vesk::swarm_meet::PeerSet> {
        co_await meet.start();
        auto peers = co_await meet.find_peers();
        meet.close();
        co_return peers;
    }());
    Json out = Json::array();
    for (const auto& p : peers) out.push_back(p.ip + ":" + std::to_string(p.port));
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("no command");
    const std::string command = argv[1];
    const Args args = parse(argc, argv);
    try {
        // The program's log in the base directory, for looking into a failed run.
        if (std::getenv("VESK_E2E_LOG") != nullptr) vesk::logging::setup_logging();
        if (const char* db = std::getenv("VESK_E2E_DB"); db != nullptr && *db != '\0') vesk::database::set_db_file(db);
        DatabaseManager::init_db();
        vesk::stewardry::install_store_rules();
        if (command == "init") return cmd_init(args);
        if (command == "subscribe") return cmd_subscribe(args);
        if (command == "post") return cmd_post(args);
        if (command == "sync") return cmd_sync(args);
        if (command == "catalog") return cmd_catalog(args);
        if (command == "dump") return cmd_dump(args);
        if (command == "inbox") return cmd_inbox(args);
        if (command == "count") return cmd_count(args);
        if (command == "areas") return cmd_areas(args);
        if (command == "gov") return cmd_gov(args);
        if (command == "state") return cmd_state(args);
        if (command == "dht-find") return cmd_dht(args, false);
        if (command == "dht-announce") return cmd_dht(args, true);
    } catch (const std::exception& e) {
        std::cerr << "vesk_e2e_node " << command << ": " << e.what() << "\n";
        vesk::logging::flush_logging();
        return 1;
    }
    usage("unknown command " + command);
}
