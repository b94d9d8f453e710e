// The stand-alone hub: a bare hub request server on TCP, without a board.
//
//   echo_desk [options] [NODE_ID [PORT]]
//
// NODE_ID defaults to 0xA9EA0000 (taken in its canonical form), PORT to 9999;
// the server listens on 0.0.0.0. Options (each also as --name=value):
//   --home DIR          base directory (store, keys, settings, log, language);
//                       default: $TK_VESK_HOME, else the executable's directory
//   --db FILE           message store file; default: $TK_VESK_DB, else
//                       tk-vesk.db in the base directory
//   --deployment FILE   deployment file; default: $TK_VESK_DEPLOYMENT, else
//                       deployment.json in the base directory
//   --threads N         threads running the event loop (default 1). With more
//                       than one, requests of different connections are
//                       answered at the same time.
//   --record-deadline S seconds a connection has for each record and for
//                       taking each answer before it is closed (default 30)
//   --max-connections N connections served at once (default 512); at the
//                       bound the one whose last record lies furthest back
//                       is closed to admit a new one
// It holds the base directory's lock file (tk-vesk.lock) while it runs, as the program
// does: a start on a directory another hub or program holds ends with status 1 and names
// the holder's process id.
// Ctrl+C (or SIGTERM) stops it normally. A PORT that is not a whole number
// from 0 to 65535 ends the run with status 2 before anything is opened or
// printed; any other failure (the port in use among them) with status 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "core/base_dir_lock.h"
#include "core/config.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/paths.h"
#include "echo_desk/echo_desk.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "frame_forge/node_id.h"
#include "platform/clock/clock.h"
#include "stewardry/store_rules.h"

namespace {

using vesk::locale::LocaleManager;

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    vesk::logging::flush_logging();
    std::_Exit(code);
}

[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << text << std::endl;
    finish(2);
}

std::optional<long long> whole_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
    }
    if (text.size() - i > 12) return std::nullopt;
    return std::stoll(text);
}

// The base directory's language files, else those installed beside the program.
void load_texts(const std::string& code) {
    std::error_code ec;
    if (std::filesystem::is_directory(vesk::paths::lang_dir(), ec)) {
        LocaleManager::load_language(code);
    } else {
        LocaleManager::load_language(code, vesk::paths::executable_dir() / "language");
    }
}

struct Args {
    std::vector<std::string> positional;
    std::optional<std::string> home, db, deployment, threads, record_deadline, max_connections;
};

Args parse(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::optional<std::string>* slot = nullptr;
        std::string name = a, value;
        bool inline_value = false;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        if (name == "--home")
            slot = &args.home;
        else if (name == "--db")
            slot = &args.db;
        else if (name == "--deployment")
            slot = &args.deployment;
        else if (name == "--threads")
            slot = &args.threads;
        else if (name == "--record-deadline")
            slot = &args.record_deadline;
        else if (name == "--max-connections")
            slot = &args.max_connections;
        if (slot == nullptr) {
            if (a.rfind("--", 0) == 0) usage_error(LocaleManager::tr("echo_desk_unknown_option", {{"option", a}}));
            args.positional.push_back(a);
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argc) usage_error(LocaleManager::tr("echo_desk_option_needs_value", {{"option", a}}));
            value = argv[++i];
        }
        *slot = value;
    }
    return args;
}

// The port argument: a whole number from 0 to 65535.
int port_of(const Args& args) {
    if (args.positional.size() < 2) return vesk::frame_forge::AREAFIX_TCP_PORT;
    auto n = whole_number(args.positional[1]);
    if (!n || *n < 0 || *n > 65535) {
        usage_error(LocaleManager::tr("echo_desk_bad_port", {{"value", args.positional[1]}}));
    }
    return static_cast<int>(*n);
}

int threads_of(const Args& args) {
    if (!args.threads) return 1;
    auto n = whole_number(*args.threads);
    if (!n || *n < 1 || *n > 256) usage_error(LocaleManager::tr("echo_desk_bad_threads", {{"value", *args.threads}}));
    return static_cast<int>(*n);
}

// The server's options from --record-deadline and --max-connections.
vesk::echo_desk::EchoDeskOptions server_options(const Args& args, int port) {
    vesk::echo_desk::EchoDeskOptions options{.port = port};
    if (args.record_deadline) {
        double seconds = 0;
        try {
            std::size_t used = 0;
            seconds = std::stod(*args.record_deadline, &used);
            if (used != args.record_deadline->size()) seconds = 0;
        } catch (const std::exception&) {
            seconds = 0;
        }
        if (!(seconds > 0 && seconds <= 86400)) {
            usage_error(LocaleManager::tr("echo_desk_bad_seconds",
                                          {{"option", "--record-deadline"}, {"value", *args.record_deadline}}));
        }
        options.record_deadline = seconds;
    }
    if (args.max_connections) {
        auto n = whole_number(*args.max_connections);
        if (!n || *n < 1 || *n > 100000) {
            usage_error(LocaleManager::tr("echo_desk_bad_count",
                                          {{"option", "--max-connections"}, {"value", *args.max_connections}}));
        }
        options.max_connections = static_cast<std::size_t>(*n);
    }
    return options;
}

// The deployment and store files named by the arguments or the environment.
void point_at_files(const Args& args) {
    using namespace vesk;
    if (args.deployment) frame_forge::use_deployment_file(*args.deployment);
    if (args.db) {
        database::set_db_file(*args.db);
    } else if (const char* env = std::getenv("TK_VESK_DB"); env != nullptr && *env != '\0') {
        database::set_db_file(env);
    }
}

// One program per base directory, taken before the log is set up: setting it up moves the
// previous log away, which must never be the log of a program still running there. A
// directory held by another program ends the run with status 1.
std::unique_ptr<vesk::paths::BaseDirLock> lock_base_dir() {
    using namespace vesk;
    auto lock = paths::BaseDirLock::acquire(paths::base_dir());
    if (const auto* refused = std::get_if<paths::LockRefused>(&lock)) {
        if (refused->held) {
            std::cerr << paths::already_running_text(*refused, paths::base_dir()) << std::endl;
        } else {
            std::cerr << LocaleManager::tr("echo_desk_failed",
                                           {{"error", refused->file.string() + ": " + std::strerror(refused->error)}})
                      << std::endl;
        }
        finish(1);
    }
    return std::move(std::get<std::unique_ptr<paths::BaseDirLock>>(lock));
}

// Sets up logging, settings and the store, then serves until Ctrl+C or SIGTERM
// (status 0) or a failure (status 1).
[[noreturn]] void serve(const std::string& node_id, int port, int threads, vesk::echo_desk::EchoDeskOptions options) {
    using namespace vesk;
    try {
        logging::setup_logging();
        const auto settings = config::ConfigManager::load_config();
        const auto lang = settings.find(config::settings::LANGUAGE.key);
        load_texts(lang != settings.end() && lang->is_string() ? lang->get<std::string>() : "en");

        database::DatabaseManager::init_db();
        // Governance records in the store take effect only with the rules.
        stewardry::install_store_rules();
        // The loop outlives the server, whose listener is one of its objects.
        asio::io_context loop(threads);
        echo_desk::EchoDesk server(node_id, std::move(options));

        std::cout << "EchoDesk запущен на 0.0.0.0:" << port << " (node_id=" << node_id << ")" << std::endl;

        std::exception_ptr failure;
        asio::co_spawn(loop, server.serve_forever(), [&](std::exception_ptr e) {
            failure = e;
            loop.stop();
        });
        asio::signal_set signals(loop, SIGINT, SIGTERM);
        bool interrupted = false;
        signals.async_wait([&](const std::error_code& ec, int) {
            if (ec) return;
            interrupted = true;
            std::cout << "Остановка EchoDesk..." << std::endl;
            loop.stop();
        });
        std::vector<std::jthread> extra;
        for (int i = 1; i < threads; ++i) extra.emplace_back([&loop] { loop.run(); });
        loop.run();
        loop.stop();
        extra.clear();
        if (!interrupted && failure) std::rethrow_exception(failure);
        finish(0);
    } catch (const std::exception& e) {
        std::cerr << LocaleManager::tr("echo_desk_failed", {{"error", e.what()}}) << std::endl;
        finish(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vesk;
    Args args = parse(argc, argv);

    if (args.home) ::setenv("TK_VESK_HOME", args.home->c_str(), 1);
    // Only the texts: nothing is opened or printed before the arguments hold.
    load_texts("en");

    const std::string node_id = frame_forge::canonicalize_node_id_text(
        !args.positional.empty() ? args.positional[0] : std::string("0xA9EA0000"));
    const int port = port_of(args);
    const int threads = threads_of(args);
    echo_desk::EchoDeskOptions options = server_options(args, port);
    // The hub's one clock, handed to the server and down to the store before either runs.
    const auto clock = clock::system_clock();
    options.clock = clock;
    database::set_clock(clock);

    point_at_files(args);
    const auto base_lock = lock_base_dir();
    serve(node_id, port, threads, std::move(options));
}
