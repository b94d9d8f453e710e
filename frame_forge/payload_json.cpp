/*
 * Writes JSON trees as compact ASCII text and reads JSON text back into trees under limits on
 * nesting and on the number of values. Writing recurses over the tree and appends to one
 * caller-owned string, throwing std::invalid_argument for what JSON cannot hold. Reading makes two
 * passes: refuse_early scans the structure without building anything, then Parser walks the text
 * by recursive descent and checks the grammar and the same limits. Parser borrows per-thread
 * scratch, where the members of open objects wait until their object closes. Errors in reading are
 * std::runtime_error with a byte offset.
 */
#include "frame_forge/payload_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/number_text.h"
#include "platform/text/utf8.h"

namespace vesk::frame_forge {
namespace {

// Writes one UTF-16 unit as four digits, highest first. The shifted values are not masked here, so
// hex_digit has to look at the low four bits alone.
void write_u_escape(std::uint32_t unit, std::string& out) {
    out += '\\';
    out += 'u';
    out += text::hex_digit(unit >> 12);
    out += text::hex_digit(unit >> 8);
    out += text::hex_digit(unit >> 4);
    out += text::hex_digit(unit);
}

// Decodes one UTF-8 sequence at s[i]; advances i. Strict: no overlong forms,
// no surrogates, nothing above U+10FFFF.
std::uint32_t decode_utf8(const std::string& s, std::size_t& i) {
    const text::Utf8Step step = text::decode_utf8_step(s, i);
    // The fault is tested before i moves, so step.length counts only for a well-formed sequence.
    if (step.fault != text::Utf8Fault::none) throw std::invalid_argument("payload text is not valid UTF-8");
    i += step.length;
    return step.code_point;
}

// Appends s as a quoted ASCII string. Printable runs are copied whole, and everything else is
// escaped, so the output holds no byte above 0x7E. If decoding throws, out keeps the part already
// appended.
void write_string(const std::string& s, std::string& out) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Copy a run of printable ASCII at once.
            std::size_t j = i;
            while (j < s.size()) {
                // The conversion to unsigned matters: where char is signed, bytes from 0x80 up
                // would compare as negative.
                auto d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
                ++j;
            }
            if (j > i) {
                out.append(s, i, j - i);
                i = j;
                continue;
            }
            // An empty run means that c itself stopped the inner loop, and within the printable
            // range only the quote and the backslash do that. Both are escaped by a backslash
            // before the character.
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        // Control characters without a short escape, 0x7F and all non-ASCII text arrive here.
        // decode_utf8 moves i past the whole sequence, so the loop advances on this path too.
        std::uint32_t cp = decode_utf8(s, i);
        if (cp > 0xFFFF) {
            // Code points above 0xFFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
            // upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
            cp -= 0x10000;
            write_u_escape(0xD800 + (cp >> 10), out);
            write_u_escape(0xDC00 + (cp & 0x3FF), out);
        } else {
            write_u_escape(cp, out);
        }
    }
    out += '"';
}

void write_float(double v, std::string& out) {
    if (!std::isfinite(v)) {
        throw std::invalid_argument("payload holds a number JSON cannot represent (NaN or infinity)");
    }
    out += text::float_text(v);
}

}  // namespace

// Appends value to out without clearing it, which is what lets the recursive calls share one
// buffer. No white space is written, and members keep the order in which the object stores them.
// After an exception out holds an incomplete text.
void write_payload_json(const nlohmann::ordered_json& value, std::string& out) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                write_string(it.key(), out);
                out += ':';
                write_payload_json(it.value(), out);
            }
            out += '}';
            return;
        }
        case value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                write_payload_json(item, out);
            }
            out += ']';
            return;
        }
        case value_t::string:
            write_string(value.get_ref<const std::string&>(), out);
            return;
        case value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Kept apart from the signed case so that values above the int64 maximum, up to
        // 18446744073709551615, are written exactly.
        case value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case value_t::number_float:
            write_float(value.get<double>(), out);
            return;
        case value_t::null:
            out += "null";
            return;
        // These two have no JSON spelling; they leave the switch for the throw below.
        case value_t::binary:
        case value_t::discarded:
            break;
    }
    throw std::invalid_argument("payload holds a value JSON cannot represent");
}

namespace {

// Builds each object's members on a stack and moves them into storage of
// exactly their number once the object closes, so a map holds no spare room
// (a map reserving room for a few members per empty object turns a few bytes
// of text into hundreds of bytes of heap); a long list gives back what its
// growth left unused. Work is linear in the text: a repeated key is found by a scan while an
// object is small and by one sort of its members when it has grown, never by a
// scan per member. The values of one document are counted and bounded, so a
// small text cannot build a large tree.
class Parser {
public:
    using json = nlohmann::ordered_json;

    // Scratch kept by each thread between documents, so that a small document
    // allocates none; what a large one grew is given back after it.
    struct Scratch {
        // Used as a stack: each open object owns the entries from its own base index upward.
        // Nested objects may grow the vector and move its storage, so entries are reached by index
        // and no reference is held while a value is parsed.
        std::vector<std::pair<std::string, json>> members;  // of the objects still open, innermost last
        std::vector<std::uint32_t> order;                   // of resolve_repeated_keys
        std::vector<bool> dropped;                          // of resolve_repeated_keys
        // Readies the scratch for the next document. clear() destroys leftover members but keeps
        // the capacity, so oversized vectors are swapped with an empty temporary, which frees
        // their storage. The other two hold plain numbers and flags, whose old contents are
        // overwritten before they are next read.
        void trim() {
            members.clear();
            if (members.capacity() > 1024) decltype(members)().swap(members);
            if (order.capacity() > 1024) decltype(order)().swap(order);
            if (dropped.capacity() > 8192) decltype(dropped)().swap(dropped);
        }
    };

    // Keeps pointers into text and references to scratch, so both must outlive the parser.
    Parser(std::string_view text, int max_depth, std::size_t max_values, Scratch& scratch)
        : p_(text.data()),
          end_(text.data() + text.size()),
          begin_(text.data()),
          max_depth_(max_depth),
          max_values_(max_values),
          members_(scratch.members),
          order_(scratch.order),
          dropped_(scratch.dropped) {}

    // Reads exactly one value with optional white space around it. Text after it is an error, so
    // "1 2" fails at the 2.
    json parse_document() {
        json v;
        skip_ws();
        parse_value(v, 0);
        skip_ws();
        if (p_ != end_) fail("unexpected text after the value");
        return v;
    }

private:
    // Up to this many members a new key is compared with every earlier one; past
    // it, repeated keys are resolved once when the object closes.
    static constexpr std::size_t kScanLimit = 16;

    // Reports where p_ stands, which can differ from the offending byte: read_hex4 fails at the
    // first of its four digits, and an unknown escape is reported just after its letter.
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("JSON parse error at offset ") + std::to_string(p_ - begin_) + ": " +
                                 what);
    }

    // Runs before the value is built. Containers count as well as their items, but member names do
    // not: {"a":[1,2]} makes four values.
    void count_value() {
        if (++values_ > max_values_) fail("too many values");
    }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    void expect_word(std::string_view word) {
        // The length is compared first so that the view never reaches past the end of the text.
        // What follows the word is left to the caller: in "[truex]" the array loop stops at the x.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            fail("invalid literal");
        }
        p_ += word.size();
    }

    // Reads the value at p_ into out and leaves p_ just behind it. Leading white space must
    // already be skipped. depth is the number of containers around this value, so a limit of 0
    // admits scalars alone.
    void parse_value(json& out, int depth) {
        if (p_ == end_) fail("unexpected end of input");
        count_value();
        switch (*p_) {
            case '{':
                parse_object(out, depth + 1);
                return;
            case '[':
                parse_array(out, depth + 1);
                return;
            case '"': {
                std::string s;
                parse_string(s);
                out = std::move(s);
                return;
            }
            case 't':
                expect_word("true");
                out = true;
                return;
            case 'f':
                expect_word("false");
                out = false;
                return;
            case 'n':
                expect_word("null");
                out = nullptr;
                return;
            default:
                // Any other character comes here as well; parse_number refuses what does not start
                // a number.
                parse_number(out);
                return;
        }
    }

    // Resolves repeated keys among members_[base, end): each key keeps the place
    // of its first occurrence and the value of its last.
    void resolve_repeated_keys(std::size_t base) {
        const std::size_t n = members_.size() - base;
        order_.resize(n);
        for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(base + i);
        // Sorting indices leaves the members in document order. Ties on the key go by index, so
        // each group of equal keys begins with its first occurrence and ends with its last.
        std::sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) {
            int c = members_[a].first.compare(members_[b].first);
            return c < 0 || (c == 0 && a < b);
        });
        bool repeated = false;
        for (std::size_t i = 0; i < n;) {
            std::size_t j = i + 1;
            while (j < n && members_[order_[j]].first == members_[order_[i]].first) ++j;
            if (j - i > 1) {
                repeated = true;
                auto& first = members_[order_[i]];
                // Only the value is moved; the keys stay intact because the grouping loop still
                // compares them.
                first.second = std::move(members_[order_[j - 1]].second);
                for (std::size_t k = i + 1; k < j; ++k) dropped_[order_[k] - base] = true;
            }
            i = j;
        }
        if (!repeated) return;
        // Closes the gaps in one pass without changing the order. w never passes r, and the test
        // below avoids moving a member onto itself.
        std::size_t w = base;
        for (std::size_t r = base; r < members_.size(); ++r) {
            if (dropped_[r - base]) continue;
            if (w != r) members_[w] = std::move(members_[r]);
            ++w;
        }
        members_.resize(w);
    }

    // Reads an object whose '{' is at p_. Members collect above base on the shared stack, and are
    // moved into out after the closing brace, when their final number is known.
    void parse_object(json& out, int depth) {
        if (depth > max_depth_) fail("nested too deeply");
        ++p_;
        out = json::object();
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return;
        }
        // Taken before any member is read: entries below base belong to the enclosing objects and
        // must not be touched.
        const std::size_t base = members_.size();
        bool deferred = false;  // repeated keys left for resolve_repeated_keys
        for (;;) {
            skip_ws();
            // This also refuses a trailing comma: after {"a":1, the loop returns here and finds
            // '}' where a quote must stand.
            if (p_ == end_ || *p_ != '"') fail("expected a member name");
            std::string key;
            parse_string(key);
            skip_ws();
            if (p_ == end_ || *p_ != ':') fail("expected ':'");
            ++p_;
            skip_ws();
            // The value stays local until it is complete, since parsing it may push and pop
            // members on the same stack.
            json value;
            parse_value(value, depth);
            bool placed = false;
            if (!deferred) {
                for (std::size_t i = base; i < members_.size(); ++i) {
                    if (members_[i].first == key) {
                        // The earlier place and the later value win, the same outcome that
                        // resolve_repeated_keys gives larger objects.
                        members_[i].second = std::move(value);
                        placed = true;
                        break;
                    }
                }
            }
            if (!placed) {
                members_.emplace_back(std::move(key), std::move(value));
                // The 17th distinct key switches the scan off. From then on members are pushed
                // unchecked, repeats included, until the object closes.
                if (members_.size() - base > kScanLimit) deferred = true;
            }
            skip_ws();
            if (p_ == end_) fail("unexpected end of input");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            fail("expected ',' or '}'");
        }
        if (deferred) {
            // Cleared for each object, because the flags may be left over from another one.
            dropped_.assign(members_.size() - base, false);
            resolve_repeated_keys(base);
        }
        auto& obj = *out.get_ptr<json::object_t*>();
        // Reserving after repeats are gone gives storage for exactly the final members.
        obj.reserve(members_.size() - base);
        for (std::size_t i = base; i < members_.size(); ++i) {
            // This appends without looking for an equal key, so keys have to be unique by now. A
            // checked insert would scan the object for every member.
            obj.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
        }
        // Pops this object's moved-from entries, so the enclosing object again finds its own
        // members on top.
        members_.resize(base);
    }

    void parse_array(json& out, int depth) {
        if (depth > max_depth_) fail("nested too deeply");
        ++p_;
        out = json::array();
        // The reference stays good for the whole loop, as out is not assigned again.
        auto& arr = *out.get_ptr<json::array_t*>();
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return;
        }
        for (;;) {
            skip_ws();
            // The item is parsed in place in a new null slot. In "[1,]" that slot meets ']' and
            // parse_number fails, which is how a trailing comma is refused.
            arr.emplace_back();
            parse_value(arr.back(), depth);
            skip_ws();
            if (p_ == end_) fail("unexpected end of input");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            fail("expected ',' or ']'");
        }
        // Growth by doubling leaves up to half of a long list unused.
        if (arr.capacity() - arr.size() > 64) arr.shrink_to_fit();
    }

    // Reads exactly four digits at p_, just after the 'u': "00e9" gives 233. p_ moves only when
    // all four are valid.
    unsigned read_hex4() {
        if (end_ - p_ < 4) fail("incomplete \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p_[i];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                fail("invalid \\u escape");
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    // One append per code point: escaped text (every character outside ASCII
    // arrives as \u) is most of what a message body costs to read.
    static void append_utf8(std::string& s, std::uint32_t cp) {
        char b[4];
        std::size_t n;
        if (cp < 0x80) {
            b[0] = static_cast<char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            b[0] = static_cast<char>(0xC0 | (cp >> 6));
            b[1] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            b[0] = static_cast<char>(0xE0 | (cp >> 12));
            b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            b[2] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            b[0] = static_cast<char>(0xF0 | (cp >> 18));
            b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            b[3] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        s.append(b, n);
    }

    // Appends the string at p_ to s, decoding escapes, and leaves p_ behind the closing quote.
    // Stretches without escapes are copied in one go, and bytes from 0x80 up are taken as they
    // stand.
    void parse_string(std::string& s) {
        ++p_;  // opening quote
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++p_;
            }
            s.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) fail("unterminated string");
            char c = *p_;
            if (c == '"') {
                ++p_;
                return;
            }
            if (c != '\\') fail("control character in string");
            ++p_;
            if (p_ == end_) fail("unterminated string");
            char e = *p_++;
            switch (e) {
                case '"':
                    s += '"';
                    break;
                case '\\':
                    s += '\\';
                    break;
                case '/':
                    s += '/';
                    break;
                case 'b':
                    s += '\b';
                    break;
                case 'f':
                    s += '\f';
                    break;
                case 'n':
                    s += '\n';
                    break;
                case 'r':
                    s += '\r';
                    break;
                case 't':
                    s += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = read_hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("unpaired surrogate");
                        p_ += 2;
                        std::uint32_t low = read_hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate");
                        // Each half carries ten bits: for D83D DE00, 0x3D shifted by ten is
                        // 0xF400, and adding 0x200 and 0x10000 gives U+1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("unpaired surrogate");
                    }
                    append_utf8(s, cp);
                    break;
                }
                default:
                    fail("invalid escape");
            }
        }
    }

    // Whether a number that does not fit a double is too small rather than too
    // large: its decimal magnitude (integer digits plus exponent) is below one.
    static bool underflows(const char* b, const char* e) {
        if (b != e && *b == '-') ++b;
        // The value is 0.d... times ten to this power before the exponent: 123 gives 3, and 0.001
        // gives -2.
        long long digits = 0;  // position of the first significant digit
        bool seen = false;
        const char* q = b;
        for (; q != e && *q >= '0' && *q <= '9'; ++q) {
            if (seen || *q != '0') {
                seen = true;
                ++digits;
            }
        }
        if (q != e && *q == '.') {
            for (++q; q != e && *q >= '0' && *q <= '9'; ++q) {
                if (seen) continue;
                if (*q == '0') {
                    --digits;
                } else {
                    seen = true;
                }
            }
        }
        if (!seen) return true;  // zero
        long long exp = 0;
        bool exp_negative = false;
        if (q != e && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q != e && (*q == '+' || *q == '-')) exp_negative = *q++ == '-';
            // The cap keeps an exponent of any length from overflowing.
            for (; q != e; ++q) exp = std::min<long long>(exp * 10 + (*q - '0'), 1000000000LL);
        }
        // 1.5e-400 gives 1 - 400 = -399, so it is too small; 1e400 gives 401, so it is too large.
        return digits + (exp_negative ? -exp : exp) <= 0;
    }

    // Checks the JSON grammar by hand before converting. Non-negative integers are stored as
    // unsigned, negative ones as signed, and anything with a fraction or exponent as a double.
    void parse_number(nlohmann::ordered_json& out) {
        const char* start = p_;
        bool negative = false;
        if (p_ != end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("invalid value");
        // A leading zero stands alone: of "012" only the 0 is consumed, and the caller then fails
        // at the 1.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("invalid number");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("invalid number");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        // An integer too wide for 64 bits falls through to the double below: 18446744073709551616
        // becomes about 1.8e19.
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    out = v;
                    return;
                }
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    out = v;
                    return;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range && underflows(start, p_)) {
            out = negative ? -0.0 : 0.0;  // too small for a double: zero, as other readers give
            return;
        }
        // Reached by values too large for a double, such as 1e400; they are refused and never
        // stored as infinity.
        if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) fail("number out of range");
        out = d;
    }

    const char* p_;
    const char* end_;
    const char* begin_;
    int max_depth_;
    std::size_t max_values_;
    std::size_t values_ = 0;
    std::vector<std::pair<std::string, json>>& members_;
    std::vector<std::uint32_t>& order_;
    std::vector<bool>& dropped_;
};

// Refuses, before any tree is built, a text whose structure alone exceeds the bounds. Outside
// strings, a document of valid JSON holds one value for its root, one for every comma and one
// for the first item of every container that is not empty: the same count the parser makes,
// and the nesting depth it sees. A payload refused for its size costs one pass over its text
// and no tree.
void refuse_early(std::string_view text, int max_depth, std::size_t max_values) {
    std::size_t values = 1;
    int depth = 0;
    bool in_string = false;
    bool just_opened = false;
    const char* p = text.data();
    const char* const end = p + text.size();
    auto fail = [&](const char* what) {
        throw std::runtime_error(std::string("JSON parse error at offset ") + std::to_string(p - text.data()) + ": " +
                                 what);
    };
    auto count = [&] {
        if (++values > max_values) fail("too many values");
    };
    // The root is counted without a call to count, so a limit of 0 has to be tested here.
    if (values > max_values) fail("too many values");
    for (; p != end; ++p) {
        const char c = *p;
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character so that \" does not end the string. Leaving at
                // the end of the text keeps the loop's own increment from moving p beyond it.
                if (++p == end) break;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        // The first character after an opening bracket stands for the first item unless it closes
        // the container. The flag is cleared before the switch, because in "[[" the second bracket
        // is counted as an item and then sets the flag again for itself.
        if (just_opened && c != '}' && c != ']') count();
        just_opened = false;
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '{':
            case '[':
                if (++depth > max_depth) fail("nested too deeply");
                just_opened = true;
                break;
            case '}':
            case ']':
                --depth;
                break;
            case ',':
                count();
                break;
            default:
                break;
        }
    }
}

}  // namespace

nlohmann::ordered_json parse_payload_json(std::string_view text, int max_depth, std::size_t max_values) {
    // Runs first, so a text that breaks a limit and is also malformed may be reported for the
    // limit.
    refuse_early(text, max_depth, max_values);
    thread_local Parser::Scratch scratch;
    // The destructor trims on return and on exception alike. Without it a failed parse would leave
    // its unfinished members on this thread's stack until a later document.
    struct Trim {
        Parser::Scratch& s;
        ~Trim() { s.trim(); }
    } trim{scratch};
    return Parser(text, max_depth, max_values, scratch).parse_document();
}

}  // namespace vesk::frame_forge
