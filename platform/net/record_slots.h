// RecordSlots: the places of the stream connections a server serves at once,
// ordered by the time of each one's last complete record, oldest first.
//
// A server that serves at most `limit` connections admits a new one by
// displacing the member whose last record lies furthest back, so that
// connections which open and then send nothing cannot lock new clients out:
// the quiet ones go first. The table only keeps the order; ending a displaced
// member is the caller's business (an asio connection posts its close onto its
// strand, a relay pairing shuts its sockets down), done outside the table's
// lock.
//
// Members derive from RecordSlots<Member>::Place, which holds their
// bookkeeping. Every operation may run on any thread; `lock_` is a leaf lock
// held only for the list operations.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace vesk::net {

template <class Member>
class RecordSlots {
public:
    using Ptr = std::shared_ptr<Member>;
    using Clock = std::chrono::steady_clock;

    // A member's place in the table (guarded by the table's lock).
    class Place {
        friend class RecordSlots;
        Clock::time_point last_record_{};
        bool listed_ = false;
        typename std::list<Ptr>::iterator at_{};
    };

    // Lists `m` as the newest member, its last record now. At `limit`, first
    // takes out the member whose last record lies furthest back and hands it
    // back in `displaced` for the caller to end. False when `limit` is 0:
    // nothing was listed.
    bool admit(const Ptr& m, std::size_t limit, Ptr& displaced) {
        std::lock_guard guard(lock_);
        displaced.reset();
        if (members_.size() >= limit) {
            if (members_.empty()) return false;
            displaced = members_.front();
            members_.pop_front();
            displaced->Place::listed_ = false;
            ++displaced_;
        }
        m->Place::last_record_ = Clock::now();
        m->Place::at_ = members_.insert(members_.end(), m);
        m->Place::listed_ = true;
        assert(members_.size() <= limit && "at most `limit` members at once");
        return true;
    }
    // `m` completed a record now: it becomes the newest. Nothing once it left.
    void refresh(const Ptr& m) {
        std::lock_guard guard(lock_);
        if (!m->Place::listed_) return;
        m->Place::last_record_ = Clock::now();
        members_.splice(members_.end(), members_, m->Place::at_);
    }
    // `m` ended; nothing when it was displaced or never admitted.
    void leave(const Ptr& m) {
        std::lock_guard guard(lock_);
        if (!m->Place::listed_) return;
        members_.erase(m->Place::at_);
        m->Place::listed_ = false;
    }
    std::size_t size() const {
        std::lock_guard guard(lock_);
        return members_.size();
    }
    // Members displaced so far.
    std::uint64_t displaced() const {
        std::lock_guard guard(lock_);
        return displaced_;
    }

private:
    mutable std::mutex lock_;
    std::list<Ptr> members_;
    std::uint64_t displaced_ = 0;
};

}  // namespace vesk::net
