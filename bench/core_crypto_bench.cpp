// Signature checks through crypto_utils against bare libsodium, in one run.
//
// Corpus: 64 messages with bodies of 50 to 2000 characters (Latin and
// Cyrillic), signed by one key; 64 presence beacon payloads.
// BM_VerifyMessage: verify_message (hex decoding, the message hash, the
//   Ed25519 check) against BM_BareVerify: crypto_sign_verify_detached of the
//   same precomputed digests with the same raw keys.
// BM_VerifyPresence: verify_presence_blob (canonical JSON, digest, check, the
//   freshness window; key pinning in an in-memory directory) against
//   BM_BarePresenceVerify: the bare check of the same precomputed digests.
// Ratios are ours / bare throughput by CPU time (1.0: as fast as libsodium
// alone), medians of interleaved repetitions.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "store/crypto_utils.h"
#include "platform/text/hex.h"

namespace cu = vesk::crypto;
using nlohmann::ordered_json;
using vesk::models::Message;

namespace {

// Signing, digesting and verifying the beacons all use this one time, so a beacon's age is zero
// whatever the real clock says.
constexpr std::int64_t kNow = 1787400000;

// Keeps nothing between calls: lookups come back empty, and pin_author hands back the very key it
// was given. No stored key carries over from one beacon to the next.
class NullDirectory : public cu::KeyDirectory {
public:
    std::optional<std::string> known_encryption_key(std::string_view) override { return std::nullopt; }
    bool remember_encryption_key(std::string_view, std::string_view) override { return false; }
    std::optional<cu::KnownIdentity> node_identity(std::string_view) override { return std::nullopt; }
    void remember_board_key(std::string_view, std::string_view) override {}
    std::string pin_author(std::string_view, std::string_view key) override { return std::string(key); }
};

// Parallel vectors: index k names the same message in messages, message_digests and message_sigs,
// and the same beacon in the three beacon vectors. The single pk belongs to all the signatures, so
// entries must be added to every vector in step.
struct Corpus {
    std::vector<Message> messages;
    std::vector<cu::Digest> message_digests;
    std::vector<ordered_json> beacons;
    std::vector<cu::Digest> beacon_digests;
    std::vector<cu::Signature> beacon_sigs;
    std::vector<cu::Signature> message_sigs;
    cu::PublicKey pk{};
};

// Built once, on the first call. Each benchmark calls it before its timed loop, so signing the
// corpus is not measured. The fixed seeds give the same keys and body lengths on every run.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        std::array<std::uint8_t, 32> enc_secret{};
        enc_secret.fill(9);
        cu::SigningKey signer(seed);
        cu::EncryptionKey enc(enc_secret);
        out.pk = signer.public_key();
        std::mt19937 rng(42);
        const std::string latin = "The quick brown fox jumps over the lazy dog. ";
        const std::string cyr = "Съешь же ещё этих мягких французских булок. ";
        for (int i = 0; i < 64; ++i) {
            // Gives 50 to 1999, counted in bytes. The loop below appends whole sentences, so a
            // body can overshoot: a length of 50 takes two 45-byte Latin sentences, 90 bytes.
            const std::size_t len = 50 + rng() % 1950;
            std::string body;
            while (body.size() < len) body += (i % 2 ? cyr : latin);
            Message m;
            m.msg_id = "0000" + std::to_string(1000 + i);
            m.area_name = i % 3 ? "RU.TALK" : "NETMAIL";
            m.from_user = "Author " + std::to_string(i);
            m.from_node = "0x1a2b3c";
            m.to_user = "All";
            m.to_node = "*";
            m.subject = "Subject " + std::to_string(i);
            m.timestamp = "2026-08-21 14:05";
            m.body = body;
            // Signing comes after the fields are filled in and sets m.signature, which is decoded
            // below. The digest is then taken from the signed message, for the bare check to use
            // with that signature.
            cu::sign_message(m, signer, enc);
            out.message_digests.push_back(cu::compute_message_hash(m));
            const cu::Bytes sig_bytes = *vesk::text::from_hex(*m.signature);
            cu::Signature sig{};
            std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
            out.message_sigs.push_back(sig);
            // The move comes last because the digest and the signature are both read from m first.
            out.messages.push_back(std::move(m));

            ordered_json beacon = {{"type", "hub_status"},
                                   {"node", "0x1a2b3c"},
                                   {"ver", "Dev.0.08.21"},
                                   {"clients", i},
                                   {"load", 0.25 * i},
                                   {"areas", {"RU.TALK", "NETMAIL", "SYS.ANNOUNCE"}},
                                   {"name", "Узел " + std::to_string(i)}};
            // Signing adds the "psig" field read below. The digest is computed for the same kNow,
            // as the bare check passes only on the digest that was signed.
            cu::sign_presence_blob(beacon, signer, kNow);
            out.beacon_digests.push_back(cu::presence_digest(beacon, kNow));
            auto psig = *vesk::text::from_hex(beacon["psig"].get<std::string>());
            cu::Signature s{};
            std::copy(psig.begin(), psig.end(), s.begin());
            out.beacon_sigs.push_back(s);
            out.beacons.push_back(std::move(beacon));
        }
        return out;
    }();
    return c;
}

void BM_VerifyMessage(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps, so iteration 64 starts again at message 0 and long runs weigh the
        // bodies evenly.
        bool ok = cu::verify_message(c.messages[i++ % c.messages.size()]);
        // A run marked with an error is left out of the ratios by RatioReporter, so a failed check
        // cannot pass for a fast one.
        if (!ok) state.SkipWithError("a signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareVerify(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % c.messages.size();
        // The digest itself is the signed message here, so body length does not affect this side.
        // The call returns 0 for a valid signature.
        int rc = crypto_sign_verify_detached(c.message_sigs[k].data(), c.message_digests[k].data(),
                                             c.message_digests[k].size(), c.pk.data());
        if (rc != 0) state.SkipWithError("a signature did not verify");
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VerifyPresence(benchmark::State& state) {
    const Corpus& c = corpus();
    // Swapped in before the timed loop and put back after it, so that this benchmark's directory
    // does not stay in place for whatever runs next.
    auto previous = cu::set_key_directory(std::make_shared<NullDirectory>());
    std::size_t i = 0;
    for (auto _ : state) {
        // The expected node is the one written into each beacon, and kNow stands in for the
        // current time.
        cu::PresenceCheck r = cu::verify_presence_blob(c.beacons[i++ % c.beacons.size()], "0x1a2b3c",
                                                       cu::PRESENCE_MAX_AGE_SEC, static_cast<double>(kNow));
        if (r.status != "ok") state.SkipWithError("a beacon did not verify");
        benchmark::DoNotOptimize(r);
    }
    cu::set_key_directory(previous);
    state.SetItemsProcessed(state.iterations());
}

void BM_BarePresenceVerify(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % c.beacons.size();
        int rc = crypto_sign_verify_detached(c.beacon_sigs[k].data(), c.beacon_digests[k].data(),
                                             c.beacon_digests[k].size(), c.pk.data());
        if (rc != 0) state.SkipWithError("a beacon did not verify");
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
}

// print_ratios looks results up by these function names as strings, so renaming a benchmark means
// changing it there too.
BENCHMARK(BM_VerifyMessage);
BENCHMARK(BM_BareVerify);
BENCHMARK(BM_VerifyPresence);
BENCHMARK(BM_BarePresenceVerify);

// Notes one CPU time per benchmark as results arrive, then passes them on to the normal console
// output. The ratios can be printed only after all the runs have been reported.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            // Single repetitions are stored as well, each replacing the last, and the median,
            // reported after them, replaces those. With just one repetition there is no median and
            // the plain run's time stands. Mean and deviation rows are ignored.
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
                times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        auto ratio = [&](const char* ours, const char* bare) {
            auto a = times_.find(ours), b = times_.find(bare);
            // Prints nothing for a pair with a side missing, as when a filter left it out or it
            // failed.
            if (a == times_.end() || b == times_.end()) return;
            // Times are nanoseconds per check, hence 1e9 / time for the rate. The ratio divides
            // bare time by ours: 50000 ns against 40000 ns is 20000/s against 25000/s, ratio
            // 0.800.
            std::printf("%-20s %10.0f/s  vs %-22s %10.0f/s  ratio %.3f\n", ours, 1e9 / a->second, bare, 1e9 / b->second,
                        b->second / a->second);
        };
        std::printf("\nSignature checks per second, ours / bare libsodium (target for messages: >= 0.9):\n");
        ratio("BM_VerifyMessage", "BM_BareVerify");
        ratio("BM_VerifyPresence", "BM_BarePresenceVerify");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // A negative result means failure; 1 only says the library was already initialised. This must
    // come before the corpus is signed or checked.
    if (sodium_init() < 0) return 1;
    // Ours and the baseline run interleaved in repetitions and are compared by
    // their medians, so a busy machine slows both alike.
    std::vector<char*> args(argv, argv + argc);
    // args will hold pointers into these strings, so they have to live as long as the argument
    // list is in use.
    std::string reps = "--benchmark_repetitions=7", interleave = "--benchmark_enable_random_interleaving=true";
    bool has_reps = false, has_interleave = false;
    for (int i = 1; i < argc; ++i) {
        // rfind at position 0 tests for a prefix. A value given on the command line is kept: with
        // --benchmark_repetitions=3 the default of 7 is not added.
        has_reps |= std::string_view(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
        has_interleave |= std::string_view(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    }
    if (!has_reps) args.push_back(reps.data());
    if (!has_interleave) args.push_back(interleave.data());
    int n = static_cast<int>(args.size());
    argv = args.data();
    argc = n;
    // Removes the flags it knows from argv and lowers argc, so whatever is left is unrecognised
    // and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
