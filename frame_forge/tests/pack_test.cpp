/*
 * Checks the frame codec from payload to bytes and back: the 13-byte header, the JSON text of the
 * payload, its zlib stream with a preset dictionary, the payload parser and UnpackScope. Helpers
 * build headers and deflated bodies by hand, so that unpack also meets frames that pack does not
 * write. Header faults are expected as std::invalid_argument and body faults as FrameDecodeError,
 * a split that callers can rely on. Several tests pin exact bytes or checksums, because a change
 * there changes what goes over the wire.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>

#include "frame_forge/frame_forge.h"
#include "frame_forge/payload_json.h"
#include "test_util.h"

namespace ff = vesk::frame_forge;
using ff::FrameForge;
using fftest::hex;
using fftest::unhex;
using nlohmann::ordered_json;

namespace {

// Deflates the text in one call into a zlib stream with its 2-byte header and Adler-32 trailer. A
// null dict gives a stream without a preset dictionary, and level 0 stores the text uncompressed,
// which the size tests use to get a large frame.
ff::Bytes deflate_with(std::string_view text, const std::string* dict, int level = 6) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // zlib takes the dictionary only before the first deflate call. The stream header then also
    // carries the dictionary's 4-byte id, which is why deflateBound is asked afterwards.
    if (dict) deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict->data()), static_cast<uInt>(dict->size()));
    ff::Bytes out(deflateBound(&zs, text.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // avail_out is the room left unused, so the difference is the length of the stream.
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// Lays out the 13 header bytes by hand: two signature bytes, type, flags, sender and dest with the
// high byte first, then ttl. Nothing is validated, so tests can set types and flags that pack
// would not produce.
ff::Bytes header(int type, int flags, std::uint32_t sender = 1, std::uint32_t dest = 2, int ttl = 3) {
    return {0x54,
            0x56,
            static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(flags),
            static_cast<std::uint8_t>(sender >> 24),
            static_cast<std::uint8_t>(sender >> 16),
            static_cast<std::uint8_t>(sender >> 8),
            static_cast<std::uint8_t>(sender),
            static_cast<std::uint8_t>(dest >> 24),
            static_cast<std::uint8_t>(dest >> 16),
            static_cast<std::uint8_t>(dest >> 8),
            static_cast<std::uint8_t>(dest),
            static_cast<std::uint8_t>(ttl)};
}

ff::Bytes concat(ff::Bytes a, const ff::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns the JSON text inside a packed frame, using zlib directly so that pack is checked
// independently of unpack. The frame must be at least 13 bytes long, and its text must fit the 1
// MiB buffer or the Z_STREAM_END check fails.
std::string inflated_body(const ff::Bytes& frame) {
    z_stream zs{};
    inflateInit(&zs);
    std::string out(1 << 20, '\0');
    zs.next_in = const_cast<Bytef*>(frame.data() + 13);
    zs.avail_in = static_cast<uInt>(frame.size() - 13);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int r = inflate(&zs, Z_FINISH);
    // inflate stops here once it has read a dictionary id in the stream header. The dictionary can
    // be set only at this point, and the second call goes on from where the first stopped.
    if (r == Z_NEED_DICT) {
        inflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(FrameForge::_ZDICT.data()),
                             static_cast<uInt>(FrameForge::_ZDICT.size()));
        r = inflate(&zs, Z_FINISH);
    }
    EXPECT_EQ(r, Z_STREAM_END);
    out.resize(out.size() - zs.avail_out);
    inflateEnd(&zs);
    return out;
}

// Unpacks the frame and returns the message of the expected exception type E. Another
// std::exception comes back with a marker in front, so comparing the text also checks the type; a
// frame that unpacks gives "no error".
template <class E>
std::string error_of(ff::ByteView frame) {
    try {
        FrameForge::unpack(frame);
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception type: ") + e.what();
    }
    return "no error";
}

const std::string kShort = "Кадр слишком короткий (меньше 13 байт)";
const std::string kMagic = "Неверная сигнатура кадра (Magic mismatch)";

}  // namespace

// The dictionary is part of the wire format: a zlib stream names it by its Adler-32, so changing a
// single byte, or the order of the entries, would make existing streams unreadable with it.
TEST(Dictionary, LaidOutAsTheWireNeedsIt) {
    const std::pair<const char*, const char*> members[] = {
        {"from_user", R"("")"},    {"from_node", R"("")"},      {"to_user", R"("")"},
        {"to_node", R"("")"},      {"subject", R"("")"},        {"timestamp", "0"},
        {"body", R"("")"},         {"area", R"("")"},           {"area_name", R"("")"},
        {"msg_id", R"("")"},       {"msg_ids", "[]"},           {"hash", R"("")"},
        {"offer", "[]"},           {"signature", R"("")"},      {"from_pubkey", R"("")"},
        {"is_verified", "true"},   {"encrypted_body", R"("")"}, {"sender_enc_pubkey", R"("")"},
        {"available_areas", "[]"}, {"subscriptions", "[]"},     {"name", R"("")"},
        {"title", R"("")"},        {"command", R"("")"},        {"reply_to_id", R"("")"},
        {"is_read", "false"},      {"is_personal", "false"},    {"since_id", R"("")"},
        {"messages", "[]"},        {"status", R"("OK")"}};
    // The text is an opening brace, then "key":value, for each member, then the quoted words, each
    // with a comma. It ends in a comma and is never closed, since it serves as match material for
    // deflate and not as JSON.
    std::string want = "{";
    for (const auto& [k, v] : members) want += std::string("\"") + k + "\":" + v + ",";
    for (const char* s : {"NETMAIL", "SYS.ANNOUNCE", "%JOIN ", "%LEAVE ", "%LIST", "RU.", "SU.", "VESK7."}) {
        want += std::string("\"") + s + "\",";
    }
    EXPECT_EQ(FrameForge::_ZDICT, want);
    EXPECT_EQ(FrameForge::_ZDICT.size(), 501u);
    const auto* d = reinterpret_cast<const Bytef*>(FrameForge::_ZDICT.data());
    // The inner call with a null buffer returns the checksum's starting value, as zlib's interface
    // asks.
    EXPECT_EQ(adler32(adler32(0, nullptr, 0), d, 501), 0xad3a99bau);
    EXPECT_EQ(crc32(crc32(0, nullptr, 0), d, 501), 0x97ac5208u);
    EXPECT_EQ(FrameForge::zdict_adler32(), 0xad3a99bau);
    // The two spaces are those in "%JOIN " and "%LEAVE "; the members have none, which matches the
    // compact JSON that pack writes.
    EXPECT_EQ(std::count(want.begin(), want.end(), ' '), 2);
}

// Pins whole frames byte by byte, including the compressed part. A different deflate level or
// implementation could fail here while still giving frames that unpack reads.
TEST(Pack, GoldenFrames) {
    struct Case {
        int type;
        ff::NodeIdArg sender;
        ordered_json payload;
        std::optional<ff::NodeIdArg> dest;
        std::optional<std::int64_t> ttl;
        const char* frame_hex;
    };
    // In the first frame 5456 is the signature, 0c the type, 01 the flags, a97e2084 the sender,
    // ffffffff the dest written when none is given, and 00 the ttl. The second leaves the ttl out
    // and gets 03, and its sender "42" becomes 0000002a.
    const Case cases[] = {
        {ff::CLIENT_HELLO, "0xa97e2084", ordered_json::object(), std::nullopt, 0,
         "54560c01a97e2084ffffffff0078bbad3a99baabae0500017500f9"},
        {ff::SYNC_OFFER, "42",
         ordered_json::parse(R"({"area":"RU.TEST","offer":[["ab12cd34","h1"],["ef56",[1,2,[3]]]],"n":null})"), 0x1234,
         std::nullopt,
         "545608010000002a000012340378bbad3a99baab86c50b5032c415ac0c16d8d14a89498646c929c62640c10c43a5589d68a5d4"
         "345333259d68431d239d68e3582000068592555e694e4e2d000d9d14f1"},
        {ff::ECHO_MSG, "0xA9EA0000",
         ordered_json::parse(R"({"subject":"Тест","body":"Привет, мир! 😀","is_read":false})"), 0xa97e1c84u, 3,
         "54560401a9ea0000a97e1c840378bbad3a99baab468abc98520313232310696c0a224d0cc1a491123c1a417cc334b0a80158"
         "9d059844d663a4a300e62523e44d0c1481622916c6294032d5c00023306a01066e26a4"},
    };
    for (const auto& c : cases) {
        auto frame = FrameForge::pack(c.type, c.sender, c.payload, c.dest, c.ttl);
        EXPECT_EQ(hex(frame), c.frame_hex) << c.payload.dump();
        auto u = FrameForge::unpack(frame);
        EXPECT_EQ(u.packet_type, c.type);
        EXPECT_EQ(u.payload, c.payload);
    }
}

TEST(Pack, LargeBodyNeedingManyFragments) {
    // A body of pseudo-random letters compresses poorly, so the frame needs many
    // fragments (98 at MTU 200). Its size and CRC-32 are pinned.
    std::string body;
    // A fixed seed and 32-bit wrap-around give the same body on each run, which the pinned size
    // and CRC-32 depend on.
    std::uint32_t x = 12345;
    while (body.size() < 30000) {
        x = x * 1103515245u + 12345u;
        body += static_cast<char>('a' + (x >> 16) % 26);
        if ((x >> 8) % 7 == 0) body += ' ';
    }
    ordered_json p = {{"msg_id", "Ab3dEf7h"}, {"area_name", "RU.TEST"}, {"body", body}};
    auto frame = FrameForge::pack(ff::ECHO_MSG, 0xa97e2084u, p, 0x10u, std::nullopt);
    EXPECT_EQ(frame.size(), 19076u);
    EXPECT_EQ(crc32(0, frame.data(), static_cast<uInt>(frame.size())), 725195083u)
        << hex(ff::ByteView(frame).first(40));
    FrameForge sender(200), receiver(200);
    auto frags = sender.fragment_payload(sender.next_transport_id(), frame);
    // Rounds up: each fragment carries 196 frame bytes after its 4-byte header, so 19076 bytes
    // need (19076 + 195) / 196 = 98.
    EXPECT_EQ(frags.size(), (frame.size() + 195) / 196);
    std::optional<ff::Bytes> joined;
    // The fragments go in last first, so joined is overwritten with an empty result until index 0,
    // fed last, completes the frame.
    for (auto it = frags.rbegin(); it != frags.rend(); ++it) joined = receiver.assemble_fragment(*it);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, frame);
    EXPECT_EQ(FrameForge::unpack(*joined).payload, p);
}

TEST(Pack, HeaderFields) {
    ordered_json p = ordered_json::object();
    // With neither dest nor ttl given, the header gets the broadcast address ffffffff and a ttl of
    // 3.
    auto f = FrameForge::pack(ff::ACK, 0x01020304, p);
    EXPECT_EQ(hex(ff::ByteView(f).first(13)),
              "54560601010203"
              "04ffffffff03");
    struct Case {
        std::optional<std::int64_t> ttl;
        int want;
    };
    // Only the low byte of the ttl is kept: 256 becomes 0 and -1 becomes 255. An explicit 0 stays
    // 0, and only a missing ttl becomes 3.
    for (auto [ttl, want] : {Case{0, 0}, Case{256, 0}, Case{-1, 255}, Case{255, 255}, Case{std::nullopt, 3}}) {
        EXPECT_EQ(FrameForge::pack(ff::ACK, 1, p, std::nullopt, ttl)[12], want);
    }
    // Ids wider than 32 bits lose their high part: the 5 above bit 32 is gone from the sender
    // bytes, and -1 becomes ffffffff.
    auto wide = FrameForge::pack(ff::ACK, (std::int64_t{5} << 32) | 0xa1b2c3d4, p, std::int64_t{-1});
    EXPECT_EQ(hex(ff::ByteView(wide).subspan(4, 8)), "a1b2c3d4ffffffff");
    // A sender text that is no node id does not make pack fail; it goes out as 0.
    EXPECT_EQ(FrameForge::unpack(FrameForge::pack(ff::ACK, "0xDEMO1234", p)).sender, 0u);
    EXPECT_EQ(FrameForge::unpack(FrameForge::pack(ff::ACK, "0XA97E2084", p, "0x0")).sender, 0xa97e2084u);
    // A dest given as "0x0" is kept as 0 and is not mistaken for a missing one, which would mean
    // broadcast.
    EXPECT_EQ(FrameForge::unpack(FrameForge::pack(ff::ACK, 1, p, "0x0")).dest, 0u);
    // Any type number 0-255 packs, even one unpack refuses.
    EXPECT_EQ(FrameForge::pack(5, 1, p)[2], 5);
    EXPECT_EQ(FrameForge::pack(255, 1, p)[2], 255);
}

TEST(Pack, RefusesWhatCannotBeAFrame) {
    // The first four are not objects. The others hold something with no valid JSON text: NaN,
    // infinity, bytes that are not UTF-8 (ff fe), an encoded surrogate (ed a0 80), an overlong
    // form in a key (c0 af) and binary data.
    const ordered_json bad_payloads[] = {
        ordered_json::array(),
        ordered_json("text"),
        ordered_json(nullptr),
        ordered_json(3),
        ordered_json{{"x", std::nan("")}},
        ordered_json{{"x", INFINITY}},
        ordered_json{{"x", std::string("\xff\xfe")}},
        ordered_json{{"x", std::string("\xed\xa0\x80")}},
        ordered_json{{std::string("\xc0\xaf"), 1}},
        ordered_json{{"x", ordered_json::binary({1, 2})}},
    };
    for (const auto& p : bad_payloads) {
        // Prints the type name and not the dump, because nlohmann's dump itself throws on invalid
        // UTF-8.
        EXPECT_THROW(FrameForge::pack(ff::ECHO_MSG, 1, p), std::invalid_argument) << p.type_name();
    }
    // The type takes one header byte, so numbers outside 0 to 255 are refused, unlike the ttl,
    // which is cut to its low byte.
    EXPECT_THROW(FrameForge::pack(256, 1, ordered_json::object()), std::invalid_argument);
    EXPECT_THROW(FrameForge::pack(-1, 1, ordered_json::object()), std::invalid_argument);
}

TEST(Pack, PayloadTextIsCompactAscii) {
    ordered_json p =
        ordered_json::parse(R"({"z":1,"a":[true,false,null],"s":"Ёж \"q\" \\ / \b\f\n\r\t\u0001\u007f é 😀"})");
    // These values sit around the points where the number form changes: 1e15 is written in full
    // but 1e16 as 1e+16, and 0.0001 in full but 1e-5 as 1e-05. Whole floats keep ".0", so they
    // read back as floats, and -0.0 keeps its sign.
    p["f"] = {1.0, 0.5, 1e16, 1e15, 1e-5, 0.0001, -0.0, 100.0, 2.5e-300, 123456789.125};
    // The smallest 64-bit integer is written as a subtraction because its magnitude alone does not
    // fit a signed literal.
    p["n"] = {std::int64_t{-9223372036854775807LL - 1}, std::uint64_t{18446744073709551615ULL}};
    EXPECT_EQ(
        ff::payload_json(p),
        R"({"z":1,"a":[true,false,null],"s":"\u0401\u0436 \"q\" \\ / \b\f\n\r\t\u0001\u007f \u00e9 \ud83d\ude00",)"
        R"("f":[1.0,0.5,1e+16,1000000000000000.0,1e-05,0.0001,-0.0,100.0,2.5e-300,123456789.125],)"
        R"("n":[-9223372036854775808,18446744073709551615]})");
    auto frame = FrameForge::pack(ff::ECHO_MSG, 1, p);
    EXPECT_EQ(inflated_body(frame), ff::payload_json(p));
    EXPECT_EQ(FrameForge::unpack(frame).payload, p);
}

TEST(Pack, EmptyMapAndCyrillicBodies) {
    auto empty = FrameForge::pack(ff::ACK, 1, ordered_json::object());
    EXPECT_EQ(inflated_body(empty), "{}");
    auto cyr = FrameForge::pack(ff::ECHO_MSG, 1, {{"body", "Съешь же ещё этих мягких французских булок"}});
    std::string text = inflated_body(cyr);
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos) << text;  // lower-case hex only
    EXPECT_NE(text.find("\\u0421\\u044a"), std::string::npos) << text;
    EXPECT_EQ(FrameForge::unpack(cyr).payload["body"], "Съешь же ещё этих мягких французских булок");
    for (const auto& f : {empty, cyr}) {
        // The body starts with the zlib header 78bb, whose second byte has the preset dictionary
        // bit set, followed by the dictionary's Adler-32, ad3a99ba.
        EXPECT_EQ(hex(ff::ByteView(f).subspan(13, 6)), "78bbad3a99ba");
    }
}

// Takes each known type through pack and unpack with ids and a ttl that are too wide, so the
// result is the cut value: 0x1ffffffff becomes 0xffffffff, 0x100000002 becomes 2 and 0x1ff becomes
// 0xff. The binding depends on the member order of the unpacked frame.
TEST(Pack, RoundTrip) {
    ordered_json p = {{"msg_ids", {"a", "b"}}, {"n", 5}, {"x", {{"y", {1, 2.5, "z"}}}}};
    for (int type : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12}) {
        auto [t, s, d, ttl, payload] =
            FrameForge::unpack(FrameForge::pack(type, std::int64_t{0x1ffffffff}, p, std::int64_t{0x100000002}, 0x1ff));
        EXPECT_EQ(t, type);
        EXPECT_EQ(s, 0xffffffffu);
        EXPECT_EQ(d, 2u);
        EXPECT_EQ(ttl, 0xff);
        EXPECT_EQ(payload, p);
    }
}

TEST(Unpack, HeaderFailuresInOrder) {
    const std::string json = R"({"a":1})";
    const auto plain = concat(header(ff::ACK, 0), ff::to_bytes(json));
    EXPECT_EQ(error_of<std::invalid_argument>(ff::ByteView(plain).first(12)), kShort);
    EXPECT_EQ(error_of<std::invalid_argument>(ff::ByteView(plain).first(0)), kShort);
    auto wrong_magic = plain;
    // Both the signature and the type are wrong here, and the signature message must win: it is
    // checked before the type.
    wrong_magic[1] = 0x57;
    wrong_magic[2] = 5;
    EXPECT_EQ(error_of<std::invalid_argument>(wrong_magic), kMagic);
    for (int type = 0; type <= 255; ++type) {
        auto f = plain;
        f[2] = static_cast<std::uint8_t>(type);
        if (ff::is_packet_type(type)) {
            EXPECT_EQ(FrameForge::unpack(f).packet_type, type);
        } else {
            std::string e = error_of<std::invalid_argument>(f);
            EXPECT_NE(e.find(std::to_string(type)), std::string::npos) << e;
        }
    }
}

// Bit 0 of the flags alone decides whether the body is a zlib stream or plain JSON text. The
// reader is more lenient than the writer: it also takes forms that pack does not produce.
TEST(Unpack, BodyForms) {
    const std::string json = R"({"a":"b"})";
    const ordered_json want = {{"a", "b"}};
    const std::string dict(FrameForge::_ZDICT);
    auto with_dict = deflate_with(json, &dict);
    // Flags 0: plain text; flags 0xFF: bit 0 set, the rest ignored.
    EXPECT_EQ(FrameForge::unpack(concat(header(ff::ACK, 0), ff::to_bytes(json))).payload, want);
    EXPECT_EQ(FrameForge::unpack(concat(header(ff::ACK, 0xFF), with_dict)).payload, want);
    // 0xFE sets every flag bit except bit 0, so the body is still plain text.
    EXPECT_EQ(FrameForge::unpack(concat(header(ff::ACK, 0xFE), ff::to_bytes(json))).payload, want);
    // Trailing bytes after the stream are ignored.
    EXPECT_EQ(FrameForge::unpack(concat(concat(header(ff::ACK, 1), with_dict), {1, 2, 3})).payload, want);
    // A stream without its checksum trailer is read.
    auto no_trailer = with_dict;
    // The last 4 bytes of a zlib stream are the Adler-32 of its text. A stream that lacks them is
    // read, whereas one with a wrong value there is refused, as MalformedBodiesAreRefused checks.
    no_trailer.resize(no_trailer.size() - 4);
    EXPECT_EQ(FrameForge::unpack(concat(header(ff::ACK, 1), no_trailer)).payload, want);
    // A stream made without any preset dictionary is read.
    EXPECT_EQ(FrameForge::unpack(concat(header(ff::ACK, 1), deflate_with(json, nullptr))).payload, want);
    // Unescaped non-ASCII text is read as well as escaped.
    EXPECT_EQ(FrameForge::unpack(concat(header(ff::ACK, 0), ff::to_bytes(R"({"t":"Ёж","u":"\u0401"})"))).payload,
              ordered_json({{"t", "Ёж"}, {"u", "Ё"}}));
    // The payload need not be an object.
    EXPECT_EQ(FrameForge::unpack(concat(header(ff::ACK, 0), ff::to_bytes("[1]"))).payload, ordered_json({1}));
}

// Body faults of different kinds, from zlib, UTF-8, JSON syntax and nesting, must reach the caller
// as one type, FrameDecodeError, so that a handler needs a single catch for them.
TEST(Unpack, MalformedBodiesAreRefused) {
    const std::string json = R"({"a":"b","c":[1,2,3,4,5,6,7,8,9]})";
    const std::string dict(FrameForge::_ZDICT);
    const std::string other_dict = "{\"something\":\"else\"}";
    auto good = deflate_with(json, &dict);
    auto cut = good;
    cut.resize(cut.size() / 2);
    auto bad_header = good;
    // Turns the compression method in the low four bits from 8, deflate, into 9, which zlib does
    // not know.
    bad_header[0] = 0x79;
    auto bad_check = good;
    bad_check[bad_check.size() - 1] ^= 0x01;
    auto damaged = good;
    // Bytes 0 to 5 are the zlib header and the dictionary id, so index 8 lies in the compressed
    // data itself.
    damaged[8] ^= 0xFF;
    std::string deep(600, '[');
    deep += std::string(600, ']');
    const std::pair<const char*, ff::Bytes> cases[] = {
        {"empty compressed", header(ff::ACK, 1)},
        {"empty plain", header(ff::ACK, 0)},
        {"cut inside data", concat(header(ff::ACK, 1), cut)},
        {"wrong zlib header", concat(header(ff::ACK, 1), bad_header)},
        {"checksum mismatch", concat(header(ff::ACK, 1), bad_check)},
        {"damaged data", concat(header(ff::ACK, 1), damaged)},
        {"other dictionary", concat(header(ff::ACK, 1), deflate_with(json, &other_dict))},
        {"invalid utf-8", concat(header(ff::ACK, 0), ff::to_bytes("{\"a\":\"\xff\"}"))},
        {"overlong utf-8", concat(header(ff::ACK, 0), ff::to_bytes("{\"a\":\"\xc0\xaf\"}"))},
        {"surrogate utf-8", concat(header(ff::ACK, 0), ff::to_bytes("{\"a\":\"\xed\xa0\x80\"}"))},
        {"truncated utf-8", concat(header(ff::ACK, 0), ff::to_bytes("{\"a\":\"\xd0"))},
        {"not json", concat(header(ff::ACK, 0), ff::to_bytes("{a:1}"))},
        {"nested too deeply", concat(header(ff::ACK, 1), deflate_with(deep, &dict))},
    };
    for (const auto& [name, frame] : cases) {
        std::string e = error_of<ff::FrameDecodeError>(frame);
        // Rules out both failing answers of error_of: an exception of another type here, and no
        // exception at all on the next line.
        EXPECT_EQ(e.find("wrong exception"), std::string::npos) << name << ": " << e;
        EXPECT_NE(e, "no error") << name;
    }
}

// Two bounds guard the inflated size: an absolute one of 16 MiB and one of 256 times the frame.
// They meet at a frame of 65,536 bytes, so a smaller frame runs into the proportional bound first
// and a larger one into the absolute bound.
TEST(Unpack, InflatedSizeIsBounded) {
    // 17 MiB of spaces, stored: the frame is as large as its text, and the absolute bound holds
    // (compressed to a few KiB, the bound in proportion to the frame refuses it sooner).
    std::string big(17u << 20, ' ');
    big[0] = '[';
    big.back() = ']';
    const std::string dict(FrameForge::_ZDICT);
    // Level 0 keeps the body about as large as the text, so the proportional bound is far off and
    // the 16 MiB message must appear.
    std::string e = error_of<ff::FrameDecodeError>(concat(header(ff::ACK, 1), deflate_with(big, &dict, 0)));
    EXPECT_NE(e.find("16 MiB"), std::string::npos) << e;
    const auto body = deflate_with(big, &dict, 9);
    EXPECT_LT(body.size(), 100000u);
    e = error_of<ff::FrameDecodeError>(concat(header(ff::ACK, 1), body));
    EXPECT_NE(e.find("256 times the frame"), std::string::npos) << e;
    // Just under the bound is read, from a frame in proportion to it (stored, not compressed).
    std::string fits(ff::MAX_INFLATED_PAYLOAD, ' ');
    fits[0] = '[';
    fits.back() = ']';
    // The text is exactly as long as the bound, so the bound is inclusive. Its spaces are not
    // values, so it parses to one empty list.
    EXPECT_EQ(FrameForge::unpack(concat(header(ff::ACK, 1), deflate_with(fits, &dict, 0))).payload,
              ordered_json::array());
}

// A small frame cannot make a large payload: what it inflates to and the values it holds are
// bounded in proportion to its bytes, above a floor that every payload senders write fits in.
TEST(Unpack, SmallFramesAreBoundedInProportion) {
    const std::string dict(FrameForge::_ZDICT);
    // Gives exactly n bytes (n at least 2) that hold a single empty list, so only the size bound
    // can refuse them.
    auto spaces = [](std::size_t n) {
        std::string t(n, ' ');
        t[0] = '[';
        t.back() = ']';
        return t;
    };
    // Gives n zeros in a list, which count as n + 1 values with the list itself.
    // MIN_PAYLOAD_VALUES - 1 zeros thus land exactly on the floor.
    auto list = [](std::size_t n) {
        std::string t = "[";
        for (std::size_t i = 0; i < n; ++i) t += i == 0 ? "0" : ",0";
        return t + "]";
    };
    struct Case {
        const char* name;
        std::string text;
        // 9 makes the frame small against its text, while 0 stores the text and raises the bounds
        // along with the frame's size.
        int level;
        bool read;
    };
    const Case cases[] = {
        {"the floor inflates from a few bytes", spaces(ff::MIN_INFLATE_ALLOWANCE), 9, true},
        {"past the floor, 256 times the frame", spaces(4 * ff::MIN_INFLATE_ALLOWANCE), 9, false},
        {"values under the floor", list(ff::MIN_PAYLOAD_VALUES - 1), 9, true},
        {"values past the floor of a small frame", list(ff::MIN_PAYLOAD_VALUES * 4), 9, false},
        {"the same values stored: in proportion", list(ff::MIN_PAYLOAD_VALUES * 4), 0, true},
    };
    for (const auto& c : cases) {
        const ff::Bytes frame = concat(header(ff::ACK, 1), deflate_with(c.text, &dict, c.level));
        if (c.read) {
            EXPECT_NO_THROW(FrameForge::unpack(frame)) << c.name << " (" << frame.size() << " bytes)";
        } else {
            // Makes sure that the refused frame really is small; otherwise the case would not show
            // the proportional bound at work.
            EXPECT_LT(frame.size(), 20000u) << c.name;
            EXPECT_THROW(FrameForge::unpack(frame), ff::FrameDecodeError)
                << c.name << " (" << frame.size() << " bytes)";
        }
    }
}

// Takes nlohmann's parser as the reference for both what is accepted and what comes out. Number
// limits are part of that: 18446744073709551616 is 2^64, one too many for an unsigned integer, and
// becomes a float. A number too small for a double, such as 1e-400, is read, but one too large,
// such as 1e400, is refused.
TEST(PayloadParser, AgreesWithReferenceParser) {
    const char* valid[] = {
        "{}",
        "[]",
        " { \"a\" : [ 1 , 2 ] } ",
        "\"text\"",
        "0",
        "-0",
        "-0.0",
        "1.5e3",
        "1E-2",
        "-12",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1e-400",
        "-2e-999",
        R"({"k":1,"k":2,"j":3})",
        R"(["\u0041\u00e9\u0401\ud83d\ude00","\/\b\f\n\r\t\"\\"])",
        "[true,false,null,{\"x\":{\"y\":[[]]}}]",
        "\"Ёж 😀\"",
    };
    for (const char* text : valid) {
        // nlohmann compares numbers by value across kinds, so 5 and 5.0 would count as equal here.
        // The checks after the loop therefore look at the kind separately.
        EXPECT_EQ(ff::parse_payload_json(text), ordered_json::parse(text)) << text;
    }
    // Kinds as the reference parser gives them.
    EXPECT_TRUE(ff::parse_payload_json("5").is_number_unsigned());
    EXPECT_TRUE(ff::parse_payload_json("-5").is_number_integer());
    EXPECT_TRUE(ff::parse_payload_json("5.0").is_number_float());
    EXPECT_TRUE(ff::parse_payload_json("18446744073709551616").is_number_float());
    // A repeated key keeps its first place and its last value.
    EXPECT_EQ(ff::parse_payload_json(R"({"k":1,"j":2,"k":3})").dump(), R"({"k":3,"j":2})");

    const char* invalid[] = {
        "",         " ",          "{",           "}",           "[1,]",
        "[,1]",     "{\"a\"}",    "{\"a\":}",    "{a:1}",       "{\"a\":1,}",
        "01",       "1.",         ".5",          "1e",          "+1",
        "-",        "--1",        "tru",         "nul",         "\"abc",
        "\"\\x\"",  "\"\\u12\"",  "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
        "\"a\tb\"", "1e400",      "-1e400",      "[1] [2]",     "NaN",
        "Infinity", "{\"a\":1}x",
    };
    for (const char* text : invalid) {
        EXPECT_THROW(ff::parse_payload_json(text), std::runtime_error) << text;
        // Asks the reference parser too, so that the table cannot list a text that only the parser
        // under test refuses.
        EXPECT_FALSE(ordered_json::accept(text)) << text;
    }
    // Nesting beyond the bound.
    EXPECT_NO_THROW(ff::parse_payload_json(std::string(64, '[') + std::string(64, ']'), 64));
    EXPECT_THROW(ff::parse_payload_json(std::string(65, '[') + std::string(65, ']'), 64), std::runtime_error);
}

// Objects past the size where repeated keys are resolved at the close agree
// with the reference parser: first place, last value, order of first sight.
TEST(PayloadParser, ManyKeysWithRepeats) {
    struct Case {
        const char* name;
        int keys;
        int repeat_every;  // every n-th member repeats an earlier key; 0: none
    };
    // Sizes 16 and 17 sit on the two sides of the point where the handling of repeated keys
    // changes, so moving that point means moving these cases with it.
    const Case cases[] = {{"small distinct", 10, 0},   {"small repeats", 16, 3},   {"at the switch", 17, 2},
                          {"large distinct", 2000, 0}, {"large repeats", 2000, 7}, {"all one key", 300, 1}};
    for (const auto& c : cases) {
        std::string text = "{";
        for (int i = 0; i < c.keys; ++i) {
            if (i > 0) text += ',';
            const bool repeat = c.repeat_every > 0 && i > 0 && i % c.repeat_every == 0;
            // With a repeat at every third member, i = 3 writes k1 again. When each member
            // repeats, i / 2 would still vary, so that case uses k0 throughout.
            const int key = repeat ? (c.repeat_every == 1 ? 0 : i / 2) : i;
            // The value holds i, which shows which of several equal keys won. It also repeats its
            // own key "v", so repeats are resolved inside nested objects as well, where the list
            // must win over the number.
            text +=
                "\"k" + std::to_string(key) + "\":{\"v\":" + std::to_string(i) + ",\"v\":[" + std::to_string(i) + "]}";
        }
        text += "}";
        const auto ours = ff::parse_payload_json(text);
        const auto theirs = ordered_json::parse(text);
        EXPECT_EQ(ours, theirs) << c.name;
        EXPECT_EQ(ours.dump(), theirs.dump()) << c.name;  // the order of members too
    }
}

// The values of one document are bounded: a short text of many empty maps is
// refused instead of building a large tree; a text within the bound parses.
TEST(PayloadParser, ValueCountIsBounded) {
    // Builds a list of n copies of the given text, which is n + 1 values when each copy is one
    // value.
    auto empties = [](std::size_t n, const char* each) {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) text += ',';
            text += each;
        }
        return text + "]";
    };
    // The outer list counts one.
    EXPECT_EQ(ff::parse_payload_json(empties(99, "{}"), 512, 100).size(), 99u);
    EXPECT_THROW(ff::parse_payload_json(empties(100, "{}"), 512, 100), std::runtime_error);
    // The object, the list, its three numbers and the 4 make six values; keys do not count. A
    // bound of 5 therefore refuses the text and a bound of 6 reads it.
    EXPECT_THROW(ff::parse_payload_json(R"({"a":[1,2,3],"b":4})", 512, 5), std::runtime_error);
    EXPECT_NO_THROW(ff::parse_payload_json(R"({"a":[1,2,3],"b":4})", 512, 6));
    // Commas and brackets inside strings are text, not values; white space is nothing.
    EXPECT_NO_THROW(ff::parse_payload_json(R"([ "a,b,[c]\",{" , [ {} ] ])", 512, 4));
    // The values are the outer list, the string, the inner list and the empty map. That makes
    // four, one more than this bound.
    EXPECT_THROW(ff::parse_payload_json(R"([ "a,b,[c]\",{" , [ {} ] ])", 512, 3), std::runtime_error);
    // The default bound, through unpack: a few MB of "{}," are refused as a decode error.
    const std::string bomb = "{\"a\":" + empties(1'100'000, "{}") + "}";
    const ff::Bytes frame = concat(header(ff::ACK, 1), deflate_with(bomb, nullptr, 9));
    EXPECT_THROW(FrameForge::unpack(frame), ff::FrameDecodeError);
}

// A frame looked at by a log label and then by its handler is unpacked once:
// the handler's unpack of the same buffer takes over the label's result (the
// scope has nothing left), a copy of the bytes is unpacked anew, and a frame
// that does not decode fails the same way for both.
TEST(UnpackScope, HandsOneResultToTheNextUnpackOfTheSameBytes) {
    const ff::Bytes frame = FrameForge::pack(ff::SYNC_REQ, 0x1234, ordered_json{{"area", "EN.TALK"}});
    {
        ff::UnpackScope once(frame);
        const ff::UnpackedFrame* seen = once.unpacked();
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->payload["area"], "EN.TALK");
        EXPECT_EQ(once.unpacked(), seen);  // unpacked once, however often asked
        // Equal bytes at another address: the scope goes by the buffer and not by its content, so
        // unpacking the copy must leave the stored result in place.
        const ff::Bytes copy = frame;
        EXPECT_EQ(FrameForge::unpack(copy).payload["area"], "EN.TALK");
        EXPECT_NE(once.unpacked(), nullptr);  // another buffer takes nothing over
        // Takes the scope's result, so seen must not be used from here on.
        auto taken = FrameForge::unpack(frame);
        EXPECT_EQ(taken.payload["area"], "EN.TALK");
        EXPECT_EQ(taken.sender, 0x1234u);
        EXPECT_EQ(once.unpacked(), nullptr);                              // handed over
        EXPECT_EQ(FrameForge::unpack(frame).payload["area"], "EN.TALK");  // later unpacks are real ones
    }
    {
        // Without unpacked(), the scope takes no part.
        ff::UnpackScope unused(frame);
        EXPECT_EQ(FrameForge::unpack(frame).payload["area"], "EN.TALK");
        // The unpack above took nothing from the scope, which can still produce its own result
        // when asked later.
        EXPECT_NE(unused.unpacked(), nullptr);
    }
    struct Broken {
        const char* name;
        ff::Bytes frame;
        // Tells which exception type to expect: std::invalid_argument for a header fault,
        // FrameDecodeError for a body fault.
        bool header_fault;
    };
    ff::Bytes bad_magic = frame, bad_body = frame;
    bad_magic[0] = 0;
    // Keeps the packed header, whose flags announce a compressed body, and replaces the body. 78
    // 9c is a valid zlib header without a dictionary, but the ff after it starts a block of the
    // reserved type 3, which inflate refuses.
    bad_body.resize(ff::HEADER_SIZE);
    bad_body.insert(bad_body.end(), {0x78, 0x9c, 0xff, 0xff, 0xff});
    for (const Broken& b : {Broken{"magic", bad_magic, true}, Broken{"body", bad_body, false}}) {
        SCOPED_TRACE(b.name);
        ff::UnpackScope once(b.frame);
        // The scope reports a frame that does not decode as null and does not throw, so a log
        // label can ask without a try block; the exception is left to unpack.
        EXPECT_EQ(once.unpacked(), nullptr);
        // Runs twice because the first failing unpack must not use up the fault: the second has to
        // fail in the same way.
        for (int i = 0; i < 2; ++i) {
            if (b.header_fault) {
                EXPECT_THROW(FrameForge::unpack(b.frame), std::invalid_argument);
            } else {
                EXPECT_THROW(FrameForge::unpack(b.frame), ff::FrameDecodeError);
            }
        }
    }
}
