/*
 * Turns a channel's configured key into an AES key and runs the payload through OpenSSL's CTR
 * mode, so that one call serves both to seal a packet for MQTT and to open one that came from
 * there.
 */
#include "tools/meshsim/channel_crypto.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vesk::meshsim {
namespace {
const unsigned char kDefaultKey[16] = {0xd4, 0xf1, 0xbb, 0x3a, 0x20, 0x29, 0x07, 0x59,
                                       0xf0, 0xbc, 0xff, 0xab, 0xcf, 0x4e, 0x69, 0x01};
}

std::optional<std::string> expand_channel_key(const std::string& psk) {
    if (psk.empty()) return std::nullopt;
    if (psk.size() == 1) {
        auto index = static_cast<unsigned char>(psk[0]);
        if (index == 0) return std::nullopt;
        std::string key(reinterpret_cast<const char*>(kDefaultKey), sizeof kDefaultKey);
        // Index 2 adds 1 to the last byte, 0x01 becoming 0x02; the largest index, 255, gives 0xff,
        // so the byte does not wrap.
        key[15] = static_cast<char>(static_cast<unsigned char>(key[15]) + (index - 1));
        return key;
    }
    if (psk.size() == 16 || psk.size() == 32) return psk;
    // Firmware pads short keys with zeros to the next AES key size.
    std::string key = psk;
    // A 5-byte key grows to 16 bytes and a 20-byte key to 32; one longer than 32 is cut to its
    // first 32.
    key.resize(psk.size() < 16 ? 16 : 32, '\0');
    return key;
}

std::string channel_crypt(const std::string& psk, std::uint32_t packet_id, std::uint32_t from,
                          const std::string& data) {
    auto key = expand_channel_key(psk);
    if (!key) return data;
    unsigned char iv[16] = {};
    // Widened because the loop shifts by up to 56 bits, which a 32-bit value does not allow; the
    // upper four bytes come out zero.
    std::uint64_t id64 = packet_id;
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(id64 >> (8 * i));
    for (int i = 0; i < 4; ++i) iv[8 + i] = static_cast<unsigned char>(from >> (8 * i));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const EVP_CIPHER* cipher = key->size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key->data()), iv) != 1)
        throw std::runtime_error("cipher set-up failed");
    std::string out(data.size(), '\0');
    int len = 0;
    if (!data.empty() &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1)
        throw std::runtime_error("cipher failed");
    return out;
}

}  // namespace vesk::meshsim
