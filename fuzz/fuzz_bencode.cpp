// The bencode decoder must refuse or read any bytes without crashing; what it reads must
// encode to bytes that decode to the same value, and the compact readers must take any value.
#include <cstdlib>

#include "platform/bencode/bencode.h"
#include "swarm_meet/compact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = vesk::bencode::try_decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    if (vesk::bencode::decode(vesk::bencode::encode(*v)) != *v) std::abort();
    const vesk::bencode::Value* fields[] = {v->get("values"), v->get("nodes"), v.operator->()};
    for (const auto* f : fields) {
        if (f == nullptr) continue;
        for (const auto& p : vesk::swarm_meet::_unpack_compact_peers(*f))
            if (p.ip.size() > 15) std::abort();
        for (const auto& n : vesk::swarm_meet::_unpack_compact_nodes(*f))
            if (n.addr.ip.size() > 15) std::abort();
    }
    return 0;
}
