#include "ledger/take_in.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "stewardry/governance.h"
#include "store/crypto_utils.h"
#include "store/database.h"

namespace vesk::ledger {

using database::DatabaseManager;
using models::Message;

namespace {

// Opens a sealed body addressed to this node and checks the signature; the author's
// keys are the store's step.
void open_and_check(Message& m) {
    m.is_read = false;
    if (m.encrypted_body && !m.encrypted_body->empty()) {
        auto plain = crypto::decrypt_message(*m.encrypted_body);
        if (!plain) {
            m.is_verified = false;
            return;
        }
        m.body = std::move(*plain);
    }
    m.is_verified = crypto::verify_message(m);
}

// Signature checks are the costliest step of a batch and independent of each
// other: a large batch is checked on a few threads.
void open_and_check_all(std::vector<Message>& ms) {
    constexpr std::size_t kPerThread = 64;
    constexpr std::size_t kMaxThreads = 4;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min({hw, kMaxThreads, (ms.size() + kPerThread - 1) / kPerThread});
    if (threads <= 1) {
        for (auto& m : ms) open_and_check(m);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex error_lock;
    std::exception_ptr error;
    auto work = [&] {
        try {
            for (std::size_t i = next.fetch_add(1); i < ms.size(); i = next.fetch_add(1)) open_and_check(ms[i]);
        } catch (...) {
            std::lock_guard lock(error_lock);
            if (!error) error = std::current_exception();
            next.store(ms.size());
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
    for (auto& t : workers) t.join();
    if (error) std::rethrow_exception(error);
}

database::IntakeRules rules_of(const TakeInOptions& options) {
    database::IntakeRules rules;
    rules.own_node_id = options.own_node_id;
    if (options.area_rule == AreaRule::governance) rules.admits = governance_admits;
    return rules;
}

// Each node whose pinned author key another key claimed, once per intake.
void log_refused_authors(const std::vector<database::Intake>& intakes) {
    std::set<std::string> logged;
    for (const auto& intake : intakes) {
        if (!intake.refused_author || !logged.insert(*intake.refused_author).second) continue;
        logging::get_logger("crypto")->warn(
            locale::LocaleManager::tr("log_node_author_key_mismatch", {{"node", *intake.refused_author}}));
    }
}

std::vector<TakenIn> store_all(std::vector<Message> messages, std::vector<std::optional<std::string>> titles,
                               const TakeInOptions& options) {
    std::vector<database::Arrival> arrivals;
    arrivals.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) arrivals.push_back({messages[i], std::move(titles[i])});
    const auto intakes = DatabaseManager::take_in(std::move(arrivals), rules_of(options));
    log_refused_authors(intakes);
    std::vector<TakenIn> out;
    out.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        messages[i].is_verified = intakes[i].verified;
        out.push_back({std::move(messages[i]), intakes[i].stored});
    }
    return out;
}

}  // namespace

bool governance_admits(std::string_view area, const std::optional<std::string>& state) {
    if (state && stewardry::contains(stewardry::AREA_STATES_HIDDEN, *state)) return false;
    if (stewardry::contains(stewardry::BASE_AREAS, area)) return true;
    return state && stewardry::contains(stewardry::AREA_STATES_ALLOWED, *state);
}

TakenIn take_in(Message message, const TakeInOptions& options, const std::optional<std::string>& area_title) {
    open_and_check(message);
    std::vector<Message> one;
    one.push_back(std::move(message));
    return std::move(store_all(std::move(one), {area_title}, options).front());
}

std::vector<TakenIn> take_in_all(std::vector<Message> messages, const TakeInOptions& options) {
    if (messages.empty()) return {};
    open_and_check_all(messages);
    std::vector<std::optional<std::string>> titles(messages.size());
    return store_all(std::move(messages), std::move(titles), options);
}

}  // namespace vesk::ledger
