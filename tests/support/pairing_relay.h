// A relay on loopback that does what the real one does for the commands nodes and hubs send:
// REGISTER parks a hub's connection, CONNECT pairs a node with a parked registration and
// carries bytes both ways, WATCH keeps a node's connection for notices, NOTIFY pushes one to
// every other watcher, REPORT and META are taken. Every signed command is challenged and its
// signature checked.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "courier_line/tests/scripted_relay.h"

namespace vesk::courier_line::testing {

using namespace std::chrono_literals;

class PairingRelay {
public:
    // Listens on `ip` (any loopback address) at `port` (0: a free one). A CONNECT waits up to
    // `connect_wait` for a parked registration of its hub (0: refused at once when there is none).
    explicit PairingRelay(std::string token, std::string ip = "127.0.0.1", int port = 0,
                          std::chrono::milliseconds connect_wait = 30s)
        : token_(std::move(token)),
          connect_wait_(connect_wait),
          relay_([this](RelayConn& c) { serve(c); }, std::move(ip), port) {}
    ~PairingRelay() { stop(); }

    int port() const { return relay_.port(); }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        relay_.stop();
    }
    int pairings() const {
        std::lock_guard lock(mu_);
        return pairings_;
    }
    int refused() const {
        std::lock_guard lock(mu_);
        return refused_;
    }
    int bad_signatures() const {
        std::lock_guard lock(mu_);
        return bad_signatures_;
    }
    bool hub_registered(const std::string& node) const {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(node);
        return it != waiting_.end() && !it->second.empty();
    }
    bool watching(const std::string& node) const {
        std::lock_guard lock(mu_);
        return watchers_.contains(node);
    }

private:
    struct Registration {
        RelayConn* conn;
        bool taken = false;
        bool done = false;
    };

    bool check(RelayConn& c, const std::string& first, std::optional<SignedLine>& line,
               const std::string& payload_default = "") {
        line = parse_signed_line(first);
        if (!line || line->token != token_) return false;
        const std::string nonce = "nonce-" + std::to_string(c.index());
        c.send_line("CHALLENGE " + nonce);
        const auto auth = c.read_line(30.0);
        const bool ok = auth && signature_holds(*line, nonce, line->payload.value_or(payload_default), *auth);
        if (!ok) {
            std::lock_guard lock(mu_);
            ++bad_signatures_;
        }
        return ok;
    }

    void serve(RelayConn& c) {
        const auto first = c.read_line(30.0);
        if (!first) return;
        std::optional<SignedLine> s;
        if (first->rfind("REGISTER_SIGNED ", 0) == 0) {
            if (!check(c, *first, s)) return c.send_line("ERR key-mismatch");
            park(c, s->node_id);
        } else if (first->rfind("CONNECT ", 0) == 0) {
            pair(c, *first);
        } else if (first->rfind("WATCH_SIGNED ", 0) == 0) {
            if (!check(c, *first, s)) return c.send_line("ERR key-mismatch");
            watch(c, s->node_id);
        } else if (first->rfind("NOTIFY_SIGNED ", 0) == 0) {
            if (!check(c, *first, s)) return c.send_line("ERR key-mismatch");
            notify(c, s->node_id, s->payload.value_or(""));
        } else if (first->rfind("REPORT_SIGNED ", 0) == 0 || first->rfind("META_SIGNED ", 0) == 0) {
            // A hub's statistics and meta data: taken, and kept nowhere.
            if (!check(c, *first, s)) return c.send_line("ERR key-mismatch");
            c.send_line("OK");
        } else {
            c.send_line("ERR bad-request");
        }
    }

    // The hub's registration waits here until a node is paired with it or it goes away.
    void park(RelayConn& c, const std::string& node) {
        auto reg = std::make_shared<Registration>(Registration{&c});
        {
            std::lock_guard lock(mu_);
            waiting_[node].push_back(reg);
        }
        c.send_line("OK");
        cv_.notify_all();
        for (;;) {
            {
                std::unique_lock lock(mu_);
                if (reg->taken) {
                    cv_.wait(lock, [&] { return reg->done; });
                    return;
                }
                if (stopping_) break;
            }
            if (c.sees_end(0.05)) break;
        }
        std::lock_guard lock(mu_);
        if (!reg->taken) std::erase(waiting_[node], reg);
    }

    // "CONNECT <token> <node>": a parked registration of that node, the one parked longest
    // (the hub registers again after each pairing, at once or after its back-off of at most 20 s
    // from pairings it did not answer, so a CONNECT waits up to `connect_wait_` for it, 30 s
    // unless told), "OK", then both ways.
    void pair(RelayConn& c, const std::string& line) {
        const std::string prefix = "CONNECT " + token_ + " ";
        if (line.rfind(prefix, 0) != 0) return c.send_line("ERR bad-token");
        const std::string node = line.substr(prefix.size());
        std::shared_ptr<Registration> reg;
        {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, connect_wait_, [&] { return stopping_ || !waiting_[node].empty(); });
            if (stopping_ || waiting_[node].empty()) {
                ++refused_;
                lock.unlock();
                return c.send_line("ERR not-registered");
            }
            reg = waiting_[node].front();
            waiting_[node].pop_front();
            reg->taken = true;
            ++pairings_;
        }
        c.send_line("OK");
        carry(c.fd(), reg->conn->fd());
        {
            std::lock_guard lock(mu_);
            reg->done = true;
        }
        cv_.notify_all();
    }

    static void carry(int a, int b) {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 30000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                const int to = i == 0 ? b : a;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    off += w;
                }
            }
        }
    }

    void watch(RelayConn& c, const std::string& node) {
        {
            std::lock_guard lock(mu_);
            watchers_[node] = &c;
        }
        c.send_line("OK");
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (stopping_) break;
            }
            if (c.sees_end(0.05)) break;
        }
        std::lock_guard lock(mu_);
        watchers_.erase(node);
    }

    void notify(RelayConn& c, const std::string& from, const std::string& areas) {
        int reached = 0;
        {
            std::lock_guard lock(mu_);
            for (auto& [node, conn] : watchers_) {
                if (node == from) continue;
                conn->send_line("NOTIFY " + from + " " + areas);
                ++reached;
            }
        }
        c.send_line("OK " + std::to_string(reached));
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, std::deque<std::shared_ptr<Registration>>> waiting_;
    std::map<std::string, RelayConn*> watchers_;
    const std::string token_;
    const std::chrono::milliseconds connect_wait_;
    int pairings_ = 0;
    int bad_signatures_ = 0;
    int refused_ = 0;      // CONNECTs answered "ERR not-registered"
    ScriptedRelay relay_;  // last: its threads stop before the state above goes
};

}  // namespace vesk::courier_line::testing
