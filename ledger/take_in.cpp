#include "ledger/take_in.h"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "frame_forge/node_id.h"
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

// Trust on first use of the keys a received message carries, inside the store's
// intake transaction, in two steps. `verdict` reads only: a message is stored as
// verified when its signature holds, it is no replay of a signature the store holds
// as verified under another id, and, when it names a sender, the sender is a node id
// whose pinned author key is the one it carries (or none is pinned yet). `learn`
// writes, and only for a message stored now as verified: the author key is pinned on
// first sight and the sender's encryption key remembered when the node has none. So
// a message refused, already held or replayed pins and teaches nothing. The author
// key in force is read once per node and intake; each encryption key is offered once.
class KeySteps {
public:
    explicit KeySteps(database::IntakeTxn& txn) : txn_(txn) {}

    struct Verdict {
        std::optional<bool> verified;
        // The node whose pinned author key differs from the one the message carries.
        std::optional<std::string> refused_author;
    };

    Verdict verdict(const Message& msg) {
        if (msg.is_verified != true) return {msg.is_verified, std::nullopt};
        if (txn_.holds_signature_elsewhere(msg)) return {false, std::nullopt};
        if (msg.from_node.empty()) return {true, std::nullopt};
        // A claim that is no node id names no node whose key could be confirmed.
        const auto node = frame_forge::try_canonical_node_id(msg.from_node);
        if (!node) return {false, std::nullopt};
        const std::string key = msg.from_pubkey.value_or(std::string());
        if (key.empty()) return {false, std::nullopt};
        const auto& pinned = pinned_author(*node);
        if (pinned && *pinned != key) return {false, *node};
        return {true, std::nullopt};
    }

    // `msg` was stored now with a verdict of true.
    void learn(const Message& msg) {
        assert(msg.is_verified == true);
        if (msg.from_node.empty()) return;
        const auto node = frame_forge::try_canonical_node_id(msg.from_node);
        // The verdict confirmed the node and its key.
        assert(node && msg.from_pubkey && !msg.from_pubkey->empty());
        if (!node) return;
        auto& pinned = pinned_author(*node);
        assert(!pinned || *pinned == *msg.from_pubkey);
        if (!pinned) pinned = txn_.pin_author(*node, *msg.from_pubkey);
        // The key pinned inside this transaction is the one the verdict allowed.
        assert(*pinned == *msg.from_pubkey);
        // A sender's encryption key is pinned on first use, so only a message
        // stored as verified, by its confirmed author, may introduce it.
        if (msg.sender_enc_pubkey && !msg.sender_enc_pubkey->empty() &&
            taught_.emplace(*node, *msg.sender_enc_pubkey).second) {
            txn_.remember_encryption_key(*node, *msg.sender_enc_pubkey);
        }
    }

private:
    std::optional<std::string>& pinned_author(const std::string& node) {
        auto [it, first] = authors_.try_emplace(node);
        if (first) it->second = txn_.author_key(node);
        return it->second;
    }

    database::IntakeTxn& txn_;
    // (canonical node) -> the author key in force, as this intake read or pinned it.
    std::map<std::string, std::optional<std::string>> authors_;
    std::set<std::pair<std::string, std::string>> taught_;
};

// What the intake did with one arrival.
struct Intake {
    bool stored = false;
    // The verification the store holds for the message (see take_in.h).
    std::optional<bool> verified{};
    std::optional<std::string> refused_author{};
};

// One arrival inside the intake transaction: the area rule, the area record, the
// verdict, the store, then what a message stored now as verified teaches.
Intake take_one(database::IntakeTxn& txn, KeySteps& keys, Message& msg, const std::optional<std::string>& title,
                const TakeInOptions& options) {
    const std::string& area = msg.area_name;
    const bool exempt = area == database::NETMAIL_AREA || area == database::GOV_AREA;
    std::optional<std::string> state;
    if (!exempt) state = txn.area_state(area);
    if (!exempt && options.area_rule == AreaRule::governance && !governance_admits(area, state)) {
        // Refused: nothing is stored, nothing learned; the verdict is what a store of
        // it would have held.
        const auto v = keys.verdict(msg);
        return {false, v.verified, v.refused_author};
    }
    if (title && !exempt && !area.empty()) txn.record_area(area, *title);
    const auto v = keys.verdict(msg);
    // A message the signature did not prove is never made verified here.
    assert(v.verified != true || msg.is_verified == true);
    Intake result{false, v.verified, v.refused_author};
    msg.is_verified = v.verified;
    result.stored = txn.store(msg, state);
    if (result.stored) {
        if (result.verified == true) keys.learn(msg);
    } else if (const auto held = txn.held(msg.msg_id); held.held) {
        // Already held: the answer is the copy the store holds.
        result.verified = held.verified;
        result.refused_author.reset();
    }
    // A message refused or already held teaches nothing and names no refused author
    // unless it was judged now.
    assert(!result.stored || !result.refused_author || result.verified == false);
    return result;
}

// Each node whose pinned author key another key claimed, once per intake.
void log_refused_authors(const std::vector<Intake>& intakes) {
    std::set<std::string> logged;
    for (const auto& intake : intakes) {
        if (!intake.refused_author || !logged.insert(*intake.refused_author).second) continue;
        logging::get_logger("crypto")->warn(
            locale::LocaleManager::tr("log_node_author_key_mismatch", {{"node", *intake.refused_author}}));
    }
}

std::vector<TakenIn> store_all(std::vector<Message> messages, const std::vector<std::optional<std::string>>& titles,
                               const TakeInOptions& options) {
    assert(titles.size() == messages.size());
    std::vector<Intake> intakes;
    DatabaseManager::intake([&](database::IntakeTxn& txn) {
        intakes.reserve(messages.size());
        KeySteps keys(txn);
        bool own_remembered = false;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            Message& msg = messages[i];
            if (msg.area_name == database::NETMAIL_AREA && !own_remembered) {
                txn.remember_own_node(options.own_node_id);
                own_remembered = true;
            }
            intakes.push_back(take_one(txn, keys, msg, titles[i], options));
        }
        // One result per arrival, in order.
        assert(intakes.size() == messages.size());
    });
    assert(intakes.size() == messages.size());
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
