// Meshtastic channel encryption as boards apply it to the packets they publish over MQTT:
// AES-CTR (128 or 256 bit, by key length) over the serialized Data message, with the
// 16-byte counter block = packet id (64-bit little endian), sender node number (32-bit
// little endian), four zero bytes. A one-byte channel key is an index into the well-known
// default key (0: no encryption; 1: the default key; n: the default key with its last byte
// raised by n - 1); an empty key means no encryption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::meshsim {

// The key as used by the cipher; nothing when the channel is unencrypted.
std::optional<std::string> expand_channel_key(const std::string& psk);
// Encryption and decryption are the same operation in CTR mode. With no key, returns the
// input unchanged.
std::string channel_crypt(const std::string& psk, std::uint32_t packet_id, std::uint32_t from, const std::string& data);

}  // namespace vesk::meshsim
