/*
 * Fills a buffer from a stream whose reads may return less than asked, stopping early when the
 * stream ends.
 */
#include "platform/net/stream.h"

#include <cassert>

namespace vesk::net {

bool read_exact(Stream& stream, std::uint8_t* out, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        const std::size_t n = stream.read_some(out + got, length - got);
        if (n == 0) return false;
        assert(n <= length - got);
        got += n;
    }
    return true;
}

}  // namespace vesk::net
