// Inner governance layer of the message store: taking in, verifying and
// applying records, and the state and key steps that other store operations need
// inside their own transactions. Only the store's own sources include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::database::detail {

class Connection;

// The decided state of an area in force at `now`; no transaction of its own.
std::optional<std::string> area_state(Connection& c, std::string_view area, std::int64_t now);
std::vector<std::string> moderators(Connection& c, std::string_view area, std::int64_t now);
// Keeps the record carried by message `msg_id` and applies it when it
// verifies; runs inside the caller's write transaction.
void take_in_record(Connection& c, std::string_view msg_id, std::string_view body);

// Trust on first use of a node's keys inside the caller's write transaction;
// `node_id` is canonical. The author key in force after pinning `key` when the
// node had none; whether `pubkey_hex` is now the node's encryption key, stored
// only when it had none.
std::string pin_author(Connection& c, std::string_view node_id, std::string_view key);
bool remember_encryption_key(Connection& c, std::string_view node_id, std::string_view pubkey_hex);

}  // namespace vesk::database::detail
