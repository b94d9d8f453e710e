// Bencode (BitTorrent's BEP 3 encoding): one value type and its codec.
//
// A value is an integer, a byte string, a list or a dictionary. Text and byte strings are
// the same thing here: a std::string holds raw bytes, text is written as its UTF-8 bytes.
// Dictionaries keep their keys in a std::map, whose ordering of std::string is plain byte
// order, so the encoder always writes keys sorted as the format requires.
//
// The decoder reads input that comes from the network and never trusts it: every length is
// checked against what is left of the input, integers must fit in 64 bits, nesting is limited
// (`DecodeLimits::max_depth`) so that hostile input cannot exhaust the stack, and anything
// malformed or non-canonical throws `DecodeError`. Accepted on purpose: dictionary keys out
// of order (some peers write them so); refused: duplicate keys, leading zeros, "-0", bytes
// after the first complete value.
//
// Values are plain data: no shared state, safe to use from any thread that owns them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vesk::bencode {

class Value;
using Integer = std::int64_t;
using List = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;

class Value {
public:
    Value() : v_(Integer{0}) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i) : v_(static_cast<Integer>(i)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Dict d) : v_(std::move(d)) {}

    bool is_integer() const { return std::holds_alternative<Integer>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_dict() const { return std::holds_alternative<Dict>(v_); }

    // Typed readers: a value of another kind counts as absent.
    std::optional<Integer> integer() const;
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const List* list() const { return std::get_if<List>(&v_); }
    const Dict* dict() const { return std::get_if<Dict>(&v_); }
    Dict* dict() { return std::get_if<Dict>(&v_); }

    // Entry of a dictionary, or nullptr when this is no dictionary or the key is missing.
    const Value* get(std::string_view key) const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<Integer, std::string, List, Dict> v_;
};

class DecodeError : public std::runtime_error {
public:
    DecodeError(const std::string& what, std::size_t offset)
        : std::runtime_error(what + " at offset " + std::to_string(offset)), offset_(offset) {}
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

struct DecodeLimits {
    // Lists and dictionaries nested deeper than this are refused.
    int max_depth = 32;
};

// The canonical encoding of `v`.
std::string encode(const Value& v);

// The one value that `data` holds, all of it. Throws DecodeError on anything else.
Value decode(std::string_view data, const DecodeLimits& limits = {});

// As decode, but a malformed input gives nothing.
std::optional<Value> try_decode(std::string_view data, const DecodeLimits& limits = {});

}  // namespace vesk::bencode
