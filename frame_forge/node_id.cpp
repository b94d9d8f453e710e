/*
 * Turns node ids from numbers or text into 32-bit node numbers and writes them back in several
 * text forms. The reading of text goes through parse_text, so normalizing, canonicalizing and
 * comparing accept the same spellings. canonical_node_id likewise produces the one form that the
 * canonicalizing functions return. packet_type_name stands apart and maps a frame's type value to
 * its log name.
 */
#include "frame_forge/node_id.h"

#include <cstdio>

#include "frame_forge/packet_type.h"
#include "platform/text/ascii.h"

namespace vesk::frame_forge {
namespace {

// Held in 64 bits so that kMaxNode + 1 is a real value and does not wrap to 0.
constexpr std::uint64_t kMaxNode = 0xFFFFFFFFu;

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && text::is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Digits of one base; the value saturates above kMaxNode so that long digit
// strings cannot overflow, and such values are no node ids anyway.
std::optional<std::uint64_t> read_digits(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int d = text::hex_digit_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // The next step multiplies at most 2^32 by 16, far inside 64 bits, and the result is still
        // above the limit.
        if (value > kMaxNode) value = kMaxNode + 1;
    }
    return value;
}

std::optional<NodeNum> parse_text(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Only the end is trimmed: " 0x1F" or "-0x1F" misses this branch and fails in the decimal
        // one at the 'x'.
        auto value = read_digits(trim_right(text.substr(2)), 16);
        if (!value || *value > kMaxNode) return std::nullopt;
        return static_cast<NodeNum>(*value);
    }
    std::string_view s = text;
    while (!s.empty() && text::is_ascii_space(s.front())) s.remove_prefix(1);
    s = trim_right(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    auto value = read_digits(s, 10);
    if (!value) return std::nullopt;
    // "-0" still names node 0, while "-5" is refused.
    if (negative && *value != 0) return std::nullopt;  // negative: no node id
    if (*value > kMaxNode) return std::nullopt;
    return static_cast<NodeNum>(*value);
}

}  // namespace

NodeIdArg::NodeIdArg(const char* text) {
    // Tested first because building a std::string from a null pointer is undefined.
    if (text == nullptr) {
        throw std::invalid_argument("node id must be text or a number, not nothing");
    }
    value_ = std::string(text);
}

std::optional<NodeNum> try_normalize_node_id(const NodeIdArg& node_id) {
    if (node_id.is_number()) {
        std::int64_t n = node_id.number();
        // An unsigned 64-bit id of 2^63 or more became negative in NodeIdArg's cast, so it is
        // refused here too.
        if (n < 0 || static_cast<std::uint64_t>(n) > kMaxNode) return std::nullopt;
        return static_cast<NodeNum>(n);
    }
    return parse_text(node_id.text());
}

// A result of 0 may be the real node 0 or a failed parse; callers that must tell them apart need
// try_normalize_node_id.
NodeNum _normalize_node_id(const NodeIdArg& node_id) { return try_normalize_node_id(node_id).value_or(0); }

std::string canonical_node_id(NodeNum node) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(node));
    return buf;
}

std::optional<std::string> try_canonical_node_id(const NodeIdArg& node_id) {
    auto n = try_normalize_node_id(node_id);
    if (!n) return std::nullopt;
    return canonical_node_id(*n);
}

std::string canonicalize_node_id_text(std::string_view text) {
    auto n = parse_text(text);
    return n ? canonical_node_id(*n) : std::string(text);
}

bool same_node_id(std::string_view a, std::string_view b) {
    const auto na = parse_text(a);
    const auto nb = parse_text(b);
    // One parsed side is enough to rule out the text comparison: "0x1F" equals "31", but neither
    // equals "abc".
    if (na || nb) return na && nb && *na == *nb;
    return a == b;
}

std::string format_node_id(std::int64_t node) {
    char buf[16];
    // The mask keeps negative input to eight digits: -1 gives "0xFFFFFFFF", 31 gives "0x0000001F".
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(static_cast<std::uint64_t>(node) & kMaxNode));
    return buf;
}

std::string meshtastic_node_id(NodeNum node) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "!%08x", static_cast<unsigned>(node));
    return buf;
}

std::string packet_type_name(int type) {
    switch (type) {
        case REQ_AREA_LIST:
            return "REQ_AREA_LIST";
        case RESP_AREA_LIST:
            return "RESP_AREA_LIST";
        case AREAFIX_CMD:
            return "AREAFIX_CMD";
        case ECHO_MSG:
            return "ECHO_MSG";
        case ACK:
            return "ACK";
        case SYNC_REQ:
            return "SYNC_REQ";
        case SYNC_OFFER:
            return "SYNC_OFFER";
        case GET_DATA:
            return "GET_DATA";
        case RESP_DATA:
            return "RESP_DATA";
        case HUB_STATUS:
            return "HUB_STATUS";
        case CLIENT_HELLO:
            return "CLIENT_HELLO";
        // The unassigned 5 comes out as "5".
        default:
            return std::to_string(type);
    }
}

}  // namespace vesk::frame_forge
