// Frame codec: bytes on air and throughput against bare zlib, in one run.
//
// Corpus: message payloads (ECHO_MSG) with bodies of 50 to 2000 characters in
// Latin and Cyrillic, and offers (SYNC_OFFER) of 10 to 500 ids.
// Bytes on air: the frame cut at MTU 200, every fragment header counted, for
//   pack (dictionary), the same JSON deflated without dictionary, and raw JSON.
// Throughput: pack + fragment_payload against bare zlib deflate of the same JSON
//   bytes with the same dictionary; assemble_fragment + unpack against bare
//   inflate of the same bodies. Bare zlib runs twice: a new stream per payload,
//   and one stream reset per payload ("Kept"), which is what the codec does.
//   Ratios are ours / bare (1.0: as fast as zlib).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame_forge/frame_forge.h"
#include "frame_forge/payload_json.h"

namespace ff = vesk::frame_forge;
using ff::FrameForge;
using nlohmann::ordered_json;

namespace {

// Builds a fixed set of payloads once, then measures the codec and zlib on that same set. main
// first prints the table of bytes on air, which as a side effect builds the shared corpus, so its
// cost stays out of the timings. The registered benchmarks then each walk the whole corpus per
// iteration, which makes their times per iteration comparable. RatioReporter picks up those times
// by benchmark name as they are reported and divides them at the end, so print_ratios has to run
// after the benchmarks.
constexpr int kMtu = 200;

// One payload in every form a benchmark starts from: pack takes payload, bare deflate takes json,
// bare inflate takes the tail of frame, and reassembly takes fragments. All of them are made
// before timing by add in build_corpus and must describe the same payload, or the ratios would
// compare unequal work.
struct Item {
    // Key of the row in the bytes-on-air table that this item is summed into.
    std::string group;
    int type;
    ordered_json payload;
    std::string json;  // the payload text pack compresses
    ff::Bytes frame;   // pack's frame
    std::vector<ff::Bytes> fragments;
};

const char* const kLatin[] = {"the",     "mesh",    "radio",    "message", "network", "hub",     "relay",    "node",
                              "weather", "today",   "tomorrow", "antenna", "signal",  "battery", "solar",    "meet",
                              "at",      "station", "please",   "reply",   "with",    "your",    "position", "and",
                              "status",  "thanks",  "everyone", "for",     "testing", "firmware"};
// In UTF-8 these letters take two bytes each, so a body of the same character count is nearly
// twice as many bytes as a Latin one.
const char* const kCyrillic[] = {"привет",     "сеть",     "радио",  "сообщение", "узел",    "антенна", "погода",
                                 "сегодня",    "завтра",   "сигнал", "батарея",   "встреча", "на",      "станции",
                                 "пожалуйста", "ответьте", "и",      "всем",      "спасибо", "за",      "тест",
                                 "прошивка",   "город",    "где",    "когда",     "хорошо",  "связь",   "работает"};

// Adds whole words until the count is reached, so the text has at least `chars` characters and may
// run over by the rest of the last word. About one word in nine gets a comma or a full stop.
std::string random_text(std::mt19937& rng, bool cyrillic, std::size_t chars) {
    std::string out;
    std::size_t count = 0;  // characters, not bytes
    while (count < chars) {
        const char* w = cyrillic ? kCyrillic[rng() % std::size(kCyrillic)] : kLatin[rng() % std::size(kLatin)];
        std::string word = w;
        if (rng() % 9 == 0) word += rng() % 2 ? "," : ".";
        if (!out.empty()) {
            out += ' ';
            ++count;
        }
        out += word;
        // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
        // character: "сеть" is 8 bytes and adds 4.
        for (unsigned char c : word) count += (c & 0xC0) != 0x80;
    }
    return out;
}

std::string random_id(std::mt19937& rng, std::size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    // sizeof includes the terminating NUL; the minus one keeps it out of the ids and leaves 62
    // characters to draw from.
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

// Random hex carries 4 bits per character, so deflate can bring it to about half its length but
// hardly further: the 128-character signature still costs about 64 bytes, whatever the dictionary
// holds.
std::string random_hex(std::mt19937& rng, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
}

ordered_json message(std::mt19937& rng, bool cyrillic, std::size_t chars) {
    ordered_json m;
    m["msg_id"] = random_id(rng, 8);
    m["area_name"] = cyrillic ? "RU.GENERAL" : "VESK7.TALK";
    m["from_user"] = cyrillic ? "Иван Петров" : "John Smith";
    m["from_node"] = ff::canonical_node_id(static_cast<ff::NodeNum>(rng()));
    m["to_user"] = "All";
    m["to_node"] = "*";
    m["subject"] = random_text(rng, cyrillic, 20);
    m["timestamp"] = "2026-12-15 20:35:07";
    m["body"] = random_text(rng, cyrillic, chars);
    m["is_read"] = false;
    // Both branches are made ordered_json so that the conditional has one type; about half the
    // messages are replies and the others carry null.
    m["reply_to_id"] = rng() % 2 ? ordered_json(random_id(rng, 8)) : ordered_json(nullptr);
    m["signature"] = random_hex(rng, 128);
    m["from_pubkey"] = random_hex(rng, 64);
    m["is_verified"] = nullptr;
    m["encrypted_body"] = nullptr;
    m["sender_enc_pubkey"] = nullptr;
    return m;
}

ordered_json offer(std::mt19937& rng, std::size_t ids) {
    ordered_json items = ordered_json::array();
    for (std::size_t i = 0; i < ids; ++i) {
        // The nested braces become an object, as each inner pair starts with a string. About one
        // entry in ten is addressed to a random node, the others to "*".
        items.push_back({{"msg_id", random_id(rng, 8)},
                         {"to_node", rng() % 10 == 0 ? ff::canonical_node_id(static_cast<ff::NodeNum>(rng())) : "*"}});
    }
    return {{"area", "RU.GENERAL"}, {"offer", items}};
}

std::vector<Item> build_corpus() {
    // The fixed seed, with plain remainders instead of library distributions, gives the same
    // corpus in each run, so byte counts can be compared between builds.
    std::mt19937 rng(20261215);
    std::vector<Item> corpus;
    FrameForge tx(kMtu);
    auto add = [&](std::string group, int type, ordered_json payload) {
        // payload is moved into the item here, so the lines below have to read it.payload.
        Item it{std::move(group), type, std::move(payload), {}, {}, {}};
        it.json = ff::payload_json(it.payload);
        it.frame = FrameForge::pack(type, 0xa97e2084u, it.payload, 0x12345678u);
        // One codec cuts the whole corpus, and each frame takes its own transport id from it.
        it.fragments = tx.fragment_payload(tx.next_transport_id(), it.frame);
        corpus.push_back(std::move(it));
    };
    // Six sizes, four rounds and two scripts make 48 messages; the offers below add five sizes by
    // four, 20 more, for 68 items.
    for (std::size_t chars : {50, 120, 300, 700, 1200, 2000}) {
        for (int k = 0; k < 4; ++k) {
            add("messages latin", ff::ECHO_MSG, message(rng, false, chars));
            add("messages cyrillic", ff::ECHO_MSG, message(rng, true, chars));
        }
    }
    for (std::size_t ids : {10, 50, 100, 250, 500}) {
        for (int k = 0; k < 4; ++k) add("offers", ff::SYNC_OFFER, offer(rng, ids));
    }
    return corpus;
}

const std::vector<Item>& corpus() {
    // Built on the first call and kept until exit, so references to its items stay valid across
    // benchmarks.
    static const std::vector<Item> c = build_corpus();
    return c;
}

const std::string& dict() {
    static const std::string d(FrameForge::_ZDICT);
    return d;
}

// Bare zlib: one fresh stream per payload, into a reused buffer.
std::size_t bare_deflate(const std::string& text, ff::Bytes& out, bool with_dict) {
    // Zeroed fields make zlib use its default allocator.
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (with_dict) {
        // Has to come before the first deflate call. The zlib header then records the dictionary's
        // checksum, which is what makes inflate ask for it later.
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict().data()), static_cast<uInt>(dict().size()));
    }
    // Asked after the dictionary is set, as the header is then four bytes longer. With this much
    // room a single Z_FINISH call can complete the stream.
    out.resize(deflateBound(&zs, text.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // out keeps the size of the bound; the returned count tells how many of its bytes are the
    // stream.
    std::size_t n = out.size() - zs.avail_out;
    deflateEnd(&zs);
    return n;
}

// Writes into out as it is sized by the caller and does not grow it, so out must already hold the
// largest text expected.
std::size_t bare_inflate(ff::ByteView body, std::string& out) {
    z_stream zs{};
    inflateInit2(&zs, 15);
    zs.next_in = const_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int r = inflate(&zs, Z_FINISH);
    // A stream made with a dictionary stops here after its header, before any output. Once the
    // dictionary is given, the second call goes on from the same input and output positions.
    if (r == Z_NEED_DICT) {
        inflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict().data()), static_cast<uInt>(dict().size()));
        inflate(&zs, Z_FINISH);
    }
    std::size_t n = out.size() - zs.avail_out;
    inflateEnd(&zs);
    return n;
}

// Bare zlib with one stream kept and reset per payload (as pack and unpack do).
struct KeptStreams {
    z_stream def{};
    z_stream inf{};
    KeptStreams() {
        deflateInit2(&def, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        inflateInit2(&inf, 15);
    }
    ~KeptStreams() {
        deflateEnd(&def);
        inflateEnd(&inf);
    }
    std::size_t deflate_one(const std::string& text, ff::Bytes& out) {
        // Reset keeps the allocated memory and the parameters but drops the dictionary, so it has
        // to be set again for each payload.
        deflateReset(&def);
        deflateSetDictionary(&def, reinterpret_cast<const Bytef*>(dict().data()), static_cast<uInt>(dict().size()));
        out.resize(deflateBound(&def, text.size()));
        def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        def.avail_in = static_cast<uInt>(text.size());
        def.next_out = out.data();
        def.avail_out = static_cast<uInt>(out.size());
        deflate(&def, Z_FINISH);
        return out.size() - def.avail_out;
    }
    std::size_t inflate_one(ff::ByteView body, std::string& out) {
        // Starts a new stream without allocating again; the dictionary is asked for anew with each
        // body.
        inflateReset(&inf);
        inf.next_in = const_cast<Bytef*>(body.data());
        inf.avail_in = static_cast<uInt>(body.size());
        inf.next_out = reinterpret_cast<Bytef*>(out.data());
        inf.avail_out = static_cast<uInt>(out.size());
        if (inflate(&inf, Z_FINISH) == Z_NEED_DICT) {
            inflateSetDictionary(&inf, reinterpret_cast<const Bytef*>(dict().data()), static_cast<uInt>(dict().size()));
            inflate(&inf, Z_FINISH);
        }
        return out.size() - inf.avail_out;
    }
};

// Size of one pass over the corpus as JSON text. Both directions report their throughput in these
// uncompressed bytes.
std::int64_t corpus_json_bytes() {
    std::int64_t n = 0;
    for (const auto& it : corpus()) n += static_cast<std::int64_t>(it.json.size());
    return n;
}

void BM_PackFragment(benchmark::State& state) {
    FrameForge tx(kMtu);
    for (auto _ : state) {
        for (const auto& it : corpus()) {
            // pack gets the JSON value and not it.json, so producing the text counts in its time,
            // while bare deflate starts from the finished text.
            auto frame = FrameForge::pack(it.type, 0xa97e2084u, it.payload, 0x12345678u);
            auto frags = tx.fragment_payload(tx.next_transport_id(), frame);
            benchmark::DoNotOptimize(frags.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_json_bytes());
}

void BM_BareDeflate(benchmark::State& state) {
    ff::Bytes out;
    for (auto _ : state) {
        for (const auto& it : corpus()) {
            benchmark::DoNotOptimize(bare_deflate(it.json, out, true));
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_json_bytes());
}

void BM_BareDeflateKept(benchmark::State& state) {
    // Made outside the loop, so setting up and freeing the streams is not timed.
    KeptStreams z;
    ff::Bytes out;
    for (auto _ : state) {
        for (const auto& it : corpus()) benchmark::DoNotOptimize(z.deflate_one(it.json, out));
    }
    state.SetBytesProcessed(state.iterations() * corpus_json_bytes());
}

void BM_BareInflateKept(benchmark::State& state) {
    KeptStreams z;
    // 1 MiB, far above the largest payload, an offer of 500 short entries.
    std::string out(1 << 20, '\0');
    for (auto _ : state) {
        for (const auto& it : corpus()) {
            // The deflated body starts after the 13 header bytes of the frame.
            benchmark::DoNotOptimize(z.inflate_one(ff::ByteView(it.frame).subspan(13), out));
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_json_bytes());
}

void BM_ReassembleUnpack(benchmark::State& state) {
    // One receiver serves all iterations, so the same transport ids come round again on each pass.
    FrameForge rx(kMtu);
    for (auto _ : state) {
        for (const auto& it : corpus()) {
            std::optional<ff::Bytes> frame;
            // Each result replaces the one before, so the frame is read after the last fragment,
            // which has to be the one that completes it.
            for (const auto& f : it.fragments) frame = rx.assemble_fragment(f);
            auto u = FrameForge::unpack(*frame);
            benchmark::DoNotOptimize(u.payload.size());
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_json_bytes());
}

void BM_BareInflate(benchmark::State& state) {
    std::string out(1 << 20, '\0');
    for (auto _ : state) {
        for (const auto& it : corpus()) {
            benchmark::DoNotOptimize(bare_inflate(ff::ByteView(it.frame).subspan(13), out));
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_json_bytes());
}

// Where unpack's time goes: the payload parser alone, and nlohmann's parser on
// the same text for comparison.
void BM_ParsePayload(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& it : corpus()) {
            auto v = ff::parse_payload_json(it.json);
            benchmark::DoNotOptimize(v.size());
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_json_bytes());
}

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& it : corpus()) {
            auto v = ordered_json::parse(it.json);
            benchmark::DoNotOptimize(v.size());
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_json_bytes());
}

// RatioReporter finds these by their function names as strings; a renamed benchmark has to be
// renamed in print_ratios too, or its ratio is silently left out.
BENCHMARK(BM_PackFragment);
BENCHMARK(BM_BareDeflate);
BENCHMARK(BM_BareDeflateKept);
BENCHMARK(BM_ReassembleUnpack);
BENCHMARK(BM_BareInflate);
BENCHMARK(BM_BareInflateKept);
BENCHMARK(BM_ParsePayload);
BENCHMARK(BM_NlohmannParse);

// Rounds the number of fragments up and adds a header for each. If that header were 4 bytes, room
// would be 196, and a 500-byte frame would take (500 + 195) / 196 = 3 fragments, 512 bytes on air.
std::size_t on_air(std::size_t frame_bytes) {
    const std::size_t room = kMtu - ff::FRAGMENT_HEADER_SIZE;
    return frame_bytes + ff::FRAGMENT_HEADER_SIZE * ((frame_bytes + room - 1) / room);
}

void print_bytes_on_air() {
    struct Sums {
        std::size_t items = 0, packed = 0, no_dict = 0, raw = 0, fragments = 0;
    };
    std::map<std::string, Sums> groups;
    ff::Bytes buf;
    for (const auto& it : corpus()) {
        // Adds the item to its own group and to the total. Pointers into a std::map survive later
        // insertions, so the first stays valid when "all" is created; sorted by name, "all" prints
        // first.
        for (auto* s : {&groups[it.group], &groups["all"]}) {
            std::size_t packed = 0;
            // pack's figure is summed from the real fragments, whereas the two alternatives are
            // computed with on_air and charged the same frame header.
            for (const auto& f : it.fragments) packed += f.size();
            s->items += 1;
            s->packed += packed;
            s->no_dict += on_air(ff::HEADER_SIZE + bare_deflate(it.json, buf, false));
            s->raw += on_air(ff::HEADER_SIZE + it.json.size());
            s->fragments += it.fragments.size();
        }
    }
    std::printf("Bytes on air at MTU %d (frame + fragment headers), summed per group:\n", kMtu);
    std::printf("%-18s %5s %10s %10s %10s %9s %9s %6s\n", "group", "items", "pack", "no-dict", "raw-json", "pack/nd",
                "pack/raw", "frags");
    for (const auto& [name, s] : groups) {
        std::printf("%-18s %5zu %10zu %10zu %10zu %9.3f %9.3f %6zu\n", name.c_str(), s.items, s.packed, s.no_dict,
                    s.raw, double(s.packed) / double(s.no_dict), double(s.packed) / double(s.raw), s.fragments);
    }
    std::printf("\n");
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            // Single runs, or the median of repetitions; CPU time, as the machine may be shared.
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
                // With repetitions the single runs are stored first and the median, reported after
                // them, overwrites them.
                times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
            }
        }
        // Prints the usual console table; without this call the override would swallow it.
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        auto ratio = [&](const char* ours, const char* bare) {
            auto a = times_.find(ours), b = times_.find(bare);
            // A benchmark left out by a filter or ended by an error has no time here, so its line
            // is skipped.
            if (a == times_.end() || b == times_.end()) return;
            // Times are divided the other way round to give a throughput ratio: 5 ms for ours and
            // 4 ms for bare give 4 / 5 = 0.8.
            std::printf("%-20s vs %-19s throughput ratio %.3f\n", ours, bare, b->second / a->second);
        };
        std::printf("\nThroughput ratios, ours / baseline (target for pack and unpack: >= 0.8):\n");
        ratio("BM_PackFragment", "BM_BareDeflate");
        ratio("BM_PackFragment", "BM_BareDeflateKept");
        ratio("BM_ReassembleUnpack", "BM_BareInflate");
        ratio("BM_ReassembleUnpack", "BM_BareInflateKept");
        ratio("BM_ParsePayload", "BM_NlohmannParse");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so anything left is a mistyped option, and the
    // program ends before the corpus is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_bytes_on_air();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
