/*
 * Keeps a message's arguments in a flat vector searched linearly by name, so insertion order
 * survives and each name occurs at most once.
 */
#include "platform/bus/kwargs.h"

#include <cassert>
#include <typeinfo>

namespace vesk::bus {

Kwargs::Kwargs(std::initializer_list<Entry> entries) {
    // Going through set() lets a repeated name in the list keep its first position and take its
    // last value.
    for (const auto& e : entries) set(e.first, e.second);
}

Kwargs& Kwargs::set(std::string name, std::any value) {
    // Text travels as std::string: the typed readers would not find a const char*.
    assert(value.type() != typeid(const char*) && value.type() != typeid(char*) && "text is std::string");
    for (auto& e : entries_) {
        if (e.first == name) {
            e.second = std::move(value);
            return *this;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
    return *this;
}

const std::any* Kwargs::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.first == name) return &e.second;
    return nullptr;
}

}  // namespace vesk::bus
