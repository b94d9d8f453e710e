/*
 * Turns Value trees into bencode bytes and back. Encoding walks the tree recursively and appends
 * to one output string. Decoding moves a cursor once from left to right: value() looks at one byte
 * to choose a parser, and lists and dictionaries call value() again for their elements. Each
 * parser starts on its first byte and leaves the cursor just past its last, and malformed input
 * leaves through DecodeError with an offset.
 */
#include "platform/bencode/bencode.h"

#include <limits>

namespace vesk::bencode {

std::optional<Integer> Value::integer() const {
    if (const auto* i = std::get_if<Integer>(&v_)) return *i;
    return std::nullopt;
}

// The pointer refers into this value's own map, so it lasts only as long as that entry does.
const Value* Value::get(std::string_view key) const {
    const auto* d = dict();
    if (d == nullptr) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

namespace {

void encode_into(const Value& v, std::string& out) {
    if (auto i = v.integer()) {
        out += 'i';
        out += std::to_string(*i);
        out += 'e';
    } else if (const auto* s = v.string()) {
        out += std::to_string(s->size());
        out += ':';
        out += *s;
    } else if (const auto* l = v.list()) {
        out += 'l';
        for (const auto& e : *l) encode_into(e, out);
        out += 'e';
    } else if (const auto* d = v.dict()) {
        out += 'd';
        for (const auto& [k, e] : *d) {
            out += std::to_string(k.size());
            out += ':';
            out += k;
            encode_into(e, out);
        }
        out += 'e';
    }
}

// A plain range test is independent of the locale and well defined for bytes above 0x7f, which
// std::isdigit is not when char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over the input; `depth` counts the open lists and dictionaries.
class Reader {
public:
    Reader(std::string_view data, const DecodeLimits& limits) : data_(data), limits_(limits) {}

    Value value(int depth) {
        char c = peek();
        if (c == 'i') return Value(integer());
        if (is_digit(c)) return Value(string());
        if (c == 'l' || c == 'd') {
            // The depth passed in counts containers already open: with a limit of 32, the 32nd
            // opening byte arrives with 31 and passes, the 33rd arrives with 32 and is refused
            // before any further recursion.
            if (depth >= limits_.max_depth) fail("nesting too deep");
            return c == 'l' ? Value(list(depth + 1)) : Value(dict(depth + 1));
        }
        fail("unexpected byte");
    }

    bool at_end() const { return pos_ == data_.size(); }
    [[noreturn]] void fail(const char* what) const { throw DecodeError(what, pos_); }

private:
    char peek() const {
        if (pos_ >= data_.size()) fail("truncated input");
        return data_[pos_];
    }
    char take() {
        char c = peek();
        ++pos_;
        return c;
    }

    // Digits up to `stop`, as a non-negative number that must not exceed `max`.
    std::uint64_t digits(char stop, std::uint64_t max) {
        std::size_t first = pos_;
        std::uint64_t n = 0;
        while (peek() != stop) {
            char c = take();
            if (!is_digit(c)) fail("bad digit");
            auto d = static_cast<std::uint64_t>(c - '0');
            // Compares before multiplying, because n * 10 + d itself could wrap. With max 25 and n
            // 2, digit 5 passes since (25 - 5) / 10 is 2, while digit 6 gives 1 and is refused.
            if (n > (max - d) / 10) fail("number out of range");
            n = n * 10 + d;
        }
        std::size_t count = pos_ - first;
        if (count == 0) fail("missing digits");
        // A lone zero stays valid, as in "i0e" or "0:".
        if (count > 1 && data_[first] == '0') fail("leading zero");
        ++pos_;  // the stop byte
        return n;
    }

    Integer integer() {
        ++pos_;  // 'i'
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        constexpr auto max_pos = static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
        std::size_t at = pos_;
        std::uint64_t n = digits('e', negative ? max_pos + 1 : max_pos);
        if (negative) {
            if (n == 0) throw DecodeError("negative zero", at);
            // The magnitude of the smallest integer does not fit in Integer, so it cannot be cast
            // and then negated like the others.
            return n == max_pos + 1 ? std::numeric_limits<Integer>::min() : -static_cast<Integer>(n);
        }
        return static_cast<Integer>(n);
    }

    std::string string() {
        std::size_t left = data_.size() - pos_;
        std::uint64_t len = digits(':', left);
        // The first bound still included the digits and the colon. For "5:abc" it was 5, so 5
        // passed there, but only 3 bytes remain now.
        if (len > data_.size() - pos_) fail("string runs past the end");
        std::string s(data_.substr(pos_, len));
        pos_ += len;
        return s;
    }

    List list(int depth) {
        ++pos_;  // 'l'
        List l;
        while (peek() != 'e') l.push_back(value(depth));
        ++pos_;
        return l;
    }

    Dict dict(int depth) {
        ++pos_;  // 'd'
        Dict d;
        while (peek() != 'e') {
            // Saved so that a duplicate is reported at its key, not after its value.
            std::size_t at = pos_;
            if (!is_digit(peek())) fail("dictionary key is not a string");
            std::string key = string();
            Value v = value(depth);
            if (!d.emplace(std::move(key), std::move(v)).second) throw DecodeError("duplicate dictionary key", at);
        }
        ++pos_;
        return d;
    }

    std::string_view data_;
    const DecodeLimits& limits_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string encode(const Value& v) {
    std::string out;
    encode_into(v, out);
    return out;
}

Value decode(std::string_view data, const DecodeLimits& limits) {
    Reader r(data, limits);
    Value v = r.value(0);
    if (!r.at_end()) r.fail("bytes after the value");
    return v;
}

// Only DecodeError becomes nullopt; other exceptions, such as std::bad_alloc, still reach the
// caller.
std::optional<Value> try_decode(std::string_view data, const DecodeLimits& limits) {
    try {
        return decode(data, limits);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace vesk::bencode
