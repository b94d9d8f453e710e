/*
 * Builds outgoing queries, hands incoming datagrams to the queries that wait for them, and renders
 * bencoded values for the log. A datagram is decoded, its "t" is looked up in the pending table,
 * and the completion found there receives the whole message. Entries are not erased here; that is
 * left to whoever registered them.
 */
#include "swarm_meet/krpc.h"

#include "core/logging.h"
#include "platform/text/ascii.h"

namespace vesk::swarm_meet {

std::string encode_query(const std::string& tid, std::string_view q, const bencode::Dict& args) {
    return bencode::encode(bencode::Value(bencode::Dict{
        {"a", bencode::Value(args)},
        {"q", bencode::Value(q)},
        {"t", bencode::Value(tid)},
        {"y", bencode::Value("q")},
    }));
}

namespace {

// Appends to `out` recursively. The limit is tested against the whole text so far, so nested
// values share one budget. It only stops further work: closing quotes and brackets may still go
// past it, and describe_value makes the exact cut.
void describe_into(const bencode::Value& v, std::string& out, std::size_t max_chars) {
    if (out.size() >= max_chars) return;
    if (auto i = v.integer()) {
        out += std::to_string(*i);
    } else if (const auto* s = v.string()) {
        out += '"';
        for (unsigned char c : *s) {
            if (out.size() >= max_chars) break;
            // The quote and the backslash are escaped too, so that neither can be taken for the
            // end of the string or the start of an escape.
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                out += static_cast<char>(c);
            } else {
                out += "\\x";
                out += text::hex_digit(c >> 4);
                out += text::hex_digit(c);
            }
        }
        out += '"';
    } else if (const auto* l = v.list()) {
        out += '[';
        bool first = true;
        for (const auto& e : *l) {
            if (!first) out += ", ";
            first = false;
            describe_into(e, out, max_chars);
            if (out.size() >= max_chars) break;
        }
        out += ']';
    } else if (const auto* d = v.dict()) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : *d) {
            if (!first) out += ", ";
            first = false;
            // The key is wrapped as a value to get the same quoting and escaping as any string.
            describe_into(bencode::Value(k), out, max_chars);
            out += ": ";
            describe_into(e, out, max_chars);
            if (out.size() >= max_chars) break;
        }
        out += '}';
    }
}

}  // namespace

std::string describe_value(const bencode::Value& v, std::size_t max_chars) {
    std::string out;
    describe_into(v, out, max_chars);
    // The dots come on top of the limit: with 200, a longer text ends up as 203 characters.
    if (out.size() > max_chars) {
        out.resize(max_chars);
        out += "...";
    }
    return out;
}

void KRPCProtocol::datagram_received(std::string_view data, const asio::ip::udp::endpoint& source) {
    auto decoded = bencode::try_decode(data);
    if (!decoded || !decoded->is_dict()) return;
    const auto* t = decoded->get("t");
    if (t == nullptr || t->string() == nullptr) return;
    auto it = pending.find(*t->string());
    // A second reply with the same id finds the completion done and is dropped.
    if (it == pending.end() || it->second->done()) return;
    // `t` points into `decoded`, so the lookup has to be finished before the message is moved out.
    it->second->complete(KrpcReply{std::move(*decoded), source});
}

void KRPCProtocol::error_received(const std::error_code& error) {
    logging::log_repeated(logger_or_default(logger_), spdlog::level::debug, "log_dht_udp_error",
                          {{"error", error.message()}});
}

}  // namespace vesk::swarm_meet
