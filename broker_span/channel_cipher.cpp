// Meshtastic's channel encryption and the topic grammar of the broker's tree.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "broker_span/broker_span.h"

namespace vesk::broker_span {

int _xor_hash(const Bytes& data) {
    std::uint8_t h = 0;
    // Order does not matter and equal bytes cancel out: 0x01 and 0x03 give 0x02, 0x05 twice gives
    // 0. Empty input gives 0, and the result stays within 0 to 255.
    for (std::uint8_t b : data) h ^= b;
    return h;
}

int _channel_hash(std::string_view name, const Bytes& psk) {
    const Bytes name_bytes(name.begin(), name.end());
    // Same value as hashing the name followed by the key: "A" (0x41) with the one-byte key 0x01
    // gives 0x40. Different name and key pairs can share a hash, so a match alone does not
    // identify a channel.
    return _xor_hash(name_bytes) ^ _xor_hash(psk);
}

Bytes _channel_nonce(std::uint64_t packet_id, std::uint32_t from_node) {
    Bytes nonce(16, 0);
    // Lowest byte first: id 0x01020304 fills bytes 0 to 7 with 04 03 02 01 00 00 00 00.
    for (int i = 0; i < 8; ++i) nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(packet_id >> (8 * i));
    // The sender takes bytes 8 to 11. Bytes 12 to 15 stay zero and count the cipher blocks of one
    // packet.
    for (int i = 0; i < 4; ++i)
        nonce[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(from_node >> (8 * i));
    return nonce;
}

namespace {

// CTR mode: the same operation both ways. OpenSSL advances the whole 16-byte counter block as
// one big-endian number.
Bytes ctr_crypt(const Bytes& in, std::uint64_t packet_id, std::uint32_t from_node, const Bytes& psk) {
    const EVP_CIPHER* cipher = nullptr;
    // OpenSSL gets only a pointer to the key and reads as many bytes as the cipher needs, so the
    // length must be matched here first.
    if (psk.size() == 32) {
        cipher = EVP_aes_256_ctr();
    } else if (psk.size() == 16) {
        cipher = EVP_aes_128_ctr();
    } else {
        throw std::invalid_argument("channel key of " + std::to_string(psk.size()) + " bytes (16 or 32 expected)");
    }
    const Bytes iv = _channel_nonce(packet_id, from_node);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, psk.data(), iv.data()) != 1)
        throw std::runtime_error("AES-CTR set-up failed");
    Bytes out(in.size());
    // Comes after the key check and set-up, so a key of the wrong length throws even for empty
    // data.
    if (in.empty()) return out;
    int len = 0;
    // Counter mode does not pad: this one call yields every output byte, and no finalising call is
    // needed.
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        static_cast<std::size_t>(len) != in.size())
        throw std::runtime_error("AES-CTR failed");
    return out;
}

}  // namespace

Bytes _encrypt_channel_data(const Bytes& data_bytes, std::uint64_t packet_id, std::uint32_t from_node,
                            const Bytes& psk) {
    return ctr_crypt(data_bytes, packet_id, from_node, psk);
}

Bytes _decrypt_channel_data(const Bytes& encrypted, std::uint64_t packet_id, std::uint32_t from_node,
                            const Bytes& psk) {
    // A wrong key, packet id or sender raises no error here; the result is just different bytes,
    // which the caller has to recognise.
    return ctr_crypt(encrypted, packet_id, from_node, psk);
}

namespace {

// Empty parts are kept, so "e//!a" gives "e", "" and "!a". The parts are views into `text`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// "<kind>/<channel>/!<node>" with kind "e" or "json".
bool channel_shape(const std::vector<std::string_view>& segments) {
    // The channel segment may be empty; the node needs only its leading "!".
    return segments.size() == 3 && (segments[0] == "e" || segments[0] == "json") && !segments[2].empty() &&
           segments[2].front() == '!';
}

}  // namespace

std::optional<std::string> topic_channel(std::string_view root, std::string_view topic) {
    // With root "msh", "msh/2/e/LongFast/!a1" gives "LongFast", while "msh2/2/e/LongFast/!a1"
    // gives nothing.
    const std::string prefix = std::string(root) + "/2/";
    if (topic.substr(0, prefix.size()) != prefix) return std::nullopt;
    const auto segments = split(topic.substr(prefix.size()), '/');
    if (!channel_shape(segments)) return std::nullopt;
    return std::string(segments[1]);
}

bool is_confirmed_non_mesh_topic(std::string_view root, std::string_view topic) {
    const std::size_t at = topic.find("/2/");
    // Without "/2/" nothing is certain, hence false.
    if (at == std::string_view::npos) return false;
    const std::string_view prefix = topic.substr(0, at);
    const auto segments = split(topic.substr(at + 3), '/');
    if (!channel_shape(segments)) return true;
    // A well-formed channel topic is ruled out only when it lies under another root.
    return prefix != root;
}

}  // namespace vesk::broker_span
