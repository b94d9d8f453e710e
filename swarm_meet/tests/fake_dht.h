// In-process DHT nodes for walk tests: each answers get_peers with the nodes, values and
// token it was given, and announce_peer when the token is its own. Silent nodes answer
// nothing. Every query they get is kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace vesk::swarm_meet::test {

class FakeDhtNode {
public:
    FakeDhtNode(asio::io_context& io, NodeId id) : id(id), udp_(io) {
        udp_.handler = [this](const Received& q) { return answer(q); };
    }

    NodeId id;
    // What a get_peers reply carries; "nodes" is built from `nodes` unless `raw_nodes` is set.
    std::vector<const FakeDhtNode*> nodes;
    std::optional<std::string> raw_nodes;
    std::vector<PeerAddress> values;
    std::optional<bencode::Value> token = bencode::Value("tok");
    bool silent = false;

    PeerAddress addr() const { return udp_.addr(); }
    std::vector<bencode::Value> queries(std::string_view name) const {
        std::vector<bencode::Value> out;
        for (const auto& r : udp_.received) {
            if (!r.msg) continue;
            const auto* q = r.msg->get("q");
            if (q && q->string() && *q->string() == name) out.push_back(*r.msg);
        }
        return out;
    }
    std::size_t query_count() const { return udp_.received.size(); }
    std::string compact() const { return compact_node(id, addr()); }

private:
    std::vector<std::string> answer(const Received& q) {
        if (silent || !q.msg) return {};
        std::string tid = tid_of(q);
        const auto* name = q.msg->get("q");
        const auto* args = q.msg->get("a");
        if (!name || !name->string() || !args) return {};
        if (*name->string() == "get_peers") {
            bencode::Dict r{{"id", bencode::Value(id.to_bytes())}};
            std::string n;
            if (raw_nodes) {
                n = *raw_nodes;
            } else {
                for (const auto* node : nodes) n += node->compact();
            }
            if (!n.empty()) r["nodes"] = bencode::Value(n);
            if (!values.empty()) {
                bencode::List v;
                for (const auto& p : values) v.push_back(bencode::Value(compact_peer(p)));
                r["values"] = bencode::Value(std::move(v));
            }
            if (token) r["token"] = *token;
            return {krpc_reply(tid, std::move(r))};
        }
        if (*name->string() == "announce_peer") {
            const auto* t = args->get("token");
            if (token && t && *t == *token) return {krpc_reply(tid, {{"id", bencode::Value(id.to_bytes())}})};
            return {krpc_error(tid, 203, "bad token")};
        }
        return {};
    }

    FakeUdpNode udp_;
};

}  // namespace vesk::swarm_meet::test
