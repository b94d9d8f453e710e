/*
 * Writes the Binding Request and extracts the mapped IPv4 address from the response. The parser
 * first checks type, cookie and transaction id, then walks the attributes within the bounds of
 * both the stated length and the bytes received. It remembers both kinds of address and chooses
 * between them only after the walk.
 */
#include "swarm_meet/stun_message.h"

#include <algorithm>

#include "swarm_meet/peer_address.h"

namespace vesk::swarm_meet {

namespace {

// Both bytes must exist, which callers check first. The casts to unsigned char keep a byte of 0x80
// or more from being sign-extended where char is signed.
std::uint16_t be16(std::string_view d, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

constexpr unsigned char COOKIE_BYTES[4] = {0x21, 0x12, 0xA4, 0x42};

}  // namespace

std::string _build_stun_binding_request(std::string_view transaction_id) {
    std::string out;
    out.reserve(STUN_HEADER_SIZE);
    put16(out, STUN_BINDING_REQUEST);
    put16(out, 0);
    out.append(reinterpret_cast<const char*>(COOKIE_BYTES), 4);
    out.append(transaction_id);
    return out;
}

std::optional<std::string> _parse_stun_binding_response(std::string_view data, std::string_view transaction_id) {
    if (data.size() < STUN_HEADER_SIZE) return std::nullopt;
    std::uint16_t msg_type = be16(data, 0);
    std::uint16_t msg_len = be16(data, 2);
    if (msg_type != STUN_BINDING_SUCCESS) return std::nullopt;
    if (data.substr(4, 4) != std::string_view(reinterpret_cast<const char*>(COOKIE_BYTES), 4)) return std::nullopt;
    if (data.substr(8, STUN_TRANSACTION_ID_SIZE) != transaction_id) return std::nullopt;

    // The length field may claim more than arrived, so the smaller of the two bounds the walk.
    std::size_t end = std::min<std::size_t>(STUN_HEADER_SIZE + msg_len, data.size());
    std::size_t offset = STUN_HEADER_SIZE;
    std::optional<std::string> xor_mapped_ip, mapped_ip;
    // Four bytes must remain for type and length. This also keeps the start of the value within
    // `data`, so substr cannot throw; a value that runs past the end just comes out shorter.
    while (offset + 4 <= end) {
        std::uint16_t attr_type = be16(data, offset);
        std::uint16_t attr_len = be16(data, offset + 2);
        // The value is cut from the whole datagram: only its header must lie before `end`.
        std::string_view attr_val = data.substr(offset + 4, attr_len);
        const auto* v = reinterpret_cast<const unsigned char*>(attr_val.data());
        // The family is byte 1 and the address bytes 4 to 7, hence the minimum of 8. The size is
        // tested before v[1] is read.
        bool ipv4 = attr_val.size() >= 8 && v[1] == STUN_IPV4_FAMILY;
        if (attr_type == STUN_ATTR_XOR_MAPPED_ADDRESS && ipv4) {
            unsigned char ip[4];
            // Bytes 4 to 7 of the message are the cookie, already verified above. A first address
            // byte sent as E1 gives E1 ^ 21 = C0, which is 192.
            for (int i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ static_cast<unsigned char>(data[4 + i]);
            xor_mapped_ip = ipv4_text(ip);
        } else if (attr_type == STUN_ATTR_MAPPED_ADDRESS && ipv4) {
            mapped_ip = ipv4_text(v + 4);
        }
        // Steps over header, value and fill: a length of 5 needs 3 fill bytes and moves 12, a
        // length of 8 needs none and also moves 12. Each step is at least 4, so the loop ends even
        // on empty attributes.
        offset += 4 + attr_len + ((4 - (attr_len % 4)) % 4);
    }
    // The XORed address wins wherever it stood among the attributes.
    return xor_mapped_ip ? xor_mapped_ip : mapped_ip;
}

}  // namespace vesk::swarm_meet
