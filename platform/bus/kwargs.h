// Named arguments of one bus message.
//
// A message carries a small, ordered set of (name, value) pairs. Values are held as std::any, so
// the bus needs to know nothing about the types its topics carry; each topic documents its own
// argument names and value types (see topics.h). Conventions shared by every topic:
//   - text is std::string (never const char*: the typed readers would not find it);
//   - byte strings are vesk::bus::Bytes;
//   - JSON-like maps (packets, node records) are nlohmann::ordered_json;
//   - "none" is the absence of the name, or an empty std::optional for typed optional values.
// A Kwargs value is not synchronised: build it on one thread, then publish it; listeners get
// a const reference that is valid only for the duration of their call.
#pragma once

#include <any>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::bus {

using Bytes = std::vector<std::uint8_t>;

class Kwargs {
public:
    using Entry = std::pair<std::string, std::any>;

    Kwargs() = default;
    Kwargs(std::initializer_list<Entry> entries);

    // Sets a name, replacing an earlier value of the same name in place (its position stays).
    Kwargs& set(std::string name, std::any value);

    bool has(std::string_view name) const { return find(name) != nullptr; }
    const std::any* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }

    // The value of `name` when present and of type T; nullptr otherwise ("a value of the wrong
    // kind counts as absent").
    template <class T>
    const T* get_if(std::string_view name) const {
        const std::any* v = find(name);
        return v == nullptr ? nullptr : std::any_cast<T>(v);
    }

    // A copy of the value, or nothing when absent or of another type.
    template <class T>
    std::optional<T> get(std::string_view name) const {
        const T* v = get_if<T>(name);
        if (v == nullptr) return std::nullopt;
        return *v;
    }

    // The value; std::out_of_range when the name is absent, std::invalid_argument when it holds
    // another type. For listeners whose topic guarantees the argument.
    template <class T>
    const T& at(std::string_view name) const {
        const std::any* v = find(name);
        if (v == nullptr) throw std::out_of_range("missing keyword argument: " + std::string(name));
        const T* typed = std::any_cast<T>(v);
        if (typed == nullptr) throw std::invalid_argument("keyword argument of another type: " + std::string(name));
        return *typed;
    }

private:
    std::vector<Entry> entries_;
};

}  // namespace vesk::bus
