// Internals shared by the carrier's source files; not part of the library's interface.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "air_carrier/air_carrier.h"
#include "frame_forge/frame_forge.h"

#include <nlohmann/json.hpp>

namespace vesk::air_carrier::detail {

// A board as a key of process-wide maps: its identity, held weakly.
struct BoardKey {
    const void* id = nullptr;
    std::weak_ptr<const void> life;
};

// Map keyed by board, holding its keys weakly: an entry whose board object is gone reads as
// absent and is dropped; a new object at a recycled address never sees the old entry.
template <class T>
class WeakBoardMap {
public:
    T* find(const BoardKey& key) {
        auto it = entries_.find(key.id);
        if (it == entries_.end()) return nullptr;
        if (!same_owner(it->second.life, key.life)) {
            entries_.erase(it);
            return nullptr;
        }
        return &it->second.value;
    }

    void put(const BoardKey& key, T value) {
        prune();
        entries_[key.id] = Entry{key.life, key.life.expired() && !has_owner(key.life), std::move(value)};
    }

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::weak_ptr<const void> life;
        bool unowned = false;  // the object was not owned by a shared_ptr when keyed
        T value;
    };

    static bool has_owner(const std::weak_ptr<const void>& w) {
        std::weak_ptr<const void> empty;
        return w.owner_before(empty) || empty.owner_before(w);
    }
    static bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
        if (!has_owner(a) && !has_owner(b)) return true;
        if (a.expired()) return false;
        return !a.owner_before(b) && !b.owner_before(a);
    }
    void prune() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!it->second.unowned && it->second.life.expired()) {
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::map<const void*, Entry> entries_;
};

BoardKey board_key(const InterfacePtr& iface);
void set_link_degraded_until(const InterfacePtr& iface, double deadline);
std::shared_ptr<frame_forge::TransportIdCounter> shared_transport_counter(const InterfacePtr& iface);

// The carrier's logger "meshtastic_vesk.air_carrier".
std::shared_ptr<spdlog::logger> logger();

using Vars = std::map<std::string, std::string>;
// The localised text of `key` filled with `vars`.
std::string tr(std::string_view key, const Vars& vars = {});

std::string bool_text(bool v);

}  // namespace vesk::air_carrier::detail
