// Node ids. A node is named by its Meshtastic node number (0 to 0xFFFFFFFF; 0 is an
// ordinary node, 0xFFFFFFFF is broadcast). Inside frames it travels as that number;
// everywhere else as text, and texts are compared exactly, so every writer emits
// the canonical form "0x" + lower-case hexadecimal without leading zeros.
//
// Input accepted as text: "0x"/"0X" + hexadecimal digits of either case (white
// space after the digits allowed), or decimal digits with optional sign and
// surrounding white space. Text naming a value outside 0..0xFFFFFFFF is no node id.
// Placeholder ids such as "0xDEMO1234" do not parse. All functions are stateless
// and safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::frame_forge {

using NodeNum = std::uint32_t;

// A node id as callers hold it: a number or text. Built implicitly from either.
// A null C string is refused (std::invalid_argument), as no node id is "nothing".
class NodeIdArg {
public:
    template <std::integral T>
    requires(!std::same_as<T, bool>) NodeIdArg(T number) : value_(static_cast<std::int64_t>(number)) {}  // NOLINT
    NodeIdArg(std::string_view text) : value_(std::string(text)) {}                                      // NOLINT
    NodeIdArg(const std::string& text) : value_(text) {}                                                 // NOLINT
    NodeIdArg(const char* text);                                                                         // NOLINT

    bool is_number() const { return std::holds_alternative<std::int64_t>(value_); }
    std::int64_t number() const { return std::get<std::int64_t>(value_); }
    const std::string& text() const { return std::get<std::string>(value_); }

private:
    std::variant<std::int64_t, std::string> value_;
};

// The node number, or nothing when text does not parse or names a value outside
// 0..0xFFFFFFFF. A number is taken as it is when it lies in that range.
std::optional<NodeNum> try_normalize_node_id(const NodeIdArg& node_id);

// As try_normalize_node_id, with 0 for anything that is no node id. For ids from
// the node's own state (own id, keys already validated).
NodeNum _normalize_node_id(const NodeIdArg& node_id);

// Canonical text: "0x" + lower-case hexadecimal, no leading zeros ("0x0" for 0).
std::string canonical_node_id(NodeNum node);

// Canonical text of an id given as text or number, or nothing when it is no node id.
std::optional<std::string> try_canonical_node_id(const NodeIdArg& node_id);

// Text ids entering the system (settings, arguments, typed addresses): the
// canonical form when the text parses, otherwise the text unchanged.
std::string canonicalize_node_id_text(std::string_view text);

// True when two texts name the same node: the same number in any spelling when
// both are node ids, the same text when neither is. A node id never names the
// same node as a text that is no node id. Every comparison of node-id texts
// goes through this (or compares canonicalize_node_id_text of both sides).
bool same_node_id(std::string_view a, std::string_view b);

// "0x" + exactly 8 upper-case hexadecimal digits of the low 32 bits.
std::string format_node_id(std::int64_t node);

// Meshtastic's own form: "!" + 8 lower-case hexadecimal digits.
std::string meshtastic_node_id(NodeNum node);

// True when the low 32 bits are the broadcast address (so -1 is broadcast).
constexpr bool is_broadcast(std::int64_t dest) {
    return (static_cast<std::uint64_t>(dest) & 0xFFFFFFFFu) == 0xFFFFFFFFu;
}

}  // namespace vesk::frame_forge
