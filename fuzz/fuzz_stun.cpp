// A STUN answer of any bytes is refused or read as a dotted IPv4 address, never a crash.
#include <cstdlib>
#include <string>

#include "swarm_meet/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view d(reinterpret_cast<const char*>(data), size);
    // The transaction id of the "request" is whatever the answer claims, so that the attribute
    // walk is reached as often as the header's type and cookie allow.
    std::string tid = size >= 20 ? std::string(d.substr(8, 12)) : std::string(12, '\0');
    auto ip = vesk::swarm_meet::_parse_stun_binding_response(d, tid);
    if (ip && (ip->size() < 7 || ip->size() > 15)) std::abort();
    return 0;
}
