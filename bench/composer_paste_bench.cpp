// Pasting into the message composer, as the terminal delivers a paste: one key
// per character, and what the program's loop does between them (posted calls
// and timers, then the frame drawn at 80x24). The composer is the real
// new-message screen, laid out by the program's style sheet, its editor
// focused.
//
// Rows: Paste/text:0 prose (lines of about 70 characters, Latin and Cyrillic,
// each ended by Enter), text:1 one line (the same words without a line break,
// wrapped on the screen); frames:0 a frame after every key, frames:1 a frame
// after every 512 bytes of input (what the terminal driver reads at once; it
// draws when the keys of a read are all handled). Each pastes 51,200 bytes
// (50 KB) and, in the same run and in the same way, 2,000 bytes as the
// baseline.
// Counters: paste_ms (the 50 KB paste), per_char_us (its cost per character),
// baseline_per_char_us (the 2,000-byte paste's), ratio (per_char_us /
// baseline_per_char_us: 1.0 is linear, a cost that grows with the text
// already typed shows as a ratio far above 1), target_ms (1000: a 50 KB paste
// is meant to take well under a second), target_ratio (paste_ms / target_ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/ui/screens.h"
#include "platform/text/utf8.h"
#include "platform/tui/app.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tui = vesk::tui;

constexpr std::size_t kPasteBytes = 50 * 1024;
constexpr std::size_t kBaselineBytes = 2000;
constexpr double kTargetMs = 1000.0;
constexpr std::size_t kReadBytes = 512;  // the terminal driver's input buffer

// Words of both scripts; prose ends a line near 70 characters, one line never does.
std::string paste_text(std::size_t bytes, bool prose) {
    static const char* words[] = {"mesh",  "радио", "node",    "сообщение", "echo",     "area",
                                  "точка", "hub",   "поллинг", "LoRa",      "fragment", "канал"};
    std::string out;
    std::size_t line = 0;
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        std::string w = words[(i * 7 + i / 3) % (sizeof words / sizeof *words)];
        const std::size_t cps = vesk::text::to_code_points(w).size();
        if (prose && line + cps + 1 > 70) {
            out += "\n";
            line = 0;
        } else if (!out.empty()) {
            out += " ";
            ++line;
        }
        out += w;
        line += cps;
    }
    // Cut at a character boundary.
    while (out.size() > bytes) out.pop_back();
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

// Seconds to paste `text` into a fresh composer, key by key, drawing after
// each key or after each read of the terminal.
double paste_seconds(const std::string& text, bool per_read) {
    tui::Application app;
    if (!app.stylesheet().load_file(VESK_STYLES)) throw std::runtime_error("no style sheet");
    app.push_screen(std::make_unique<vesk::screens::NewMessageComposerScreen>("EN.TALK"));
    app.pump();
    app.screen()->query_one<vesk::screens::TarvelTextArea>("msg-text").focus();
    app.render(80, 24);
    const auto cps = vesk::text::to_code_points(text);
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        tui::Key k;
        std::string ch;
        vesk::text::append_utf8(ch, cp);
        if (cp == U'\n') {
            k = tui::Key::named("enter");
        } else {
            k.name = cp == U' ' ? "space" : ch;
            k.character = ch;
        }
        app.dispatch_key(k);
        bytes += ch.size();
        const bool read_done = bytes >= kReadBytes || i + 1 == cps.size();
        if (per_read && !read_done) continue;
        bytes = 0;
        app.pump();
        if (app.needs_redraw()) benchmark::DoNotOptimize(app.render(80, 24));
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (app.screen()->query_one<vesk::screens::TarvelTextArea>("msg-text").text() != text)
        throw std::runtime_error("the pasted text differs");
    return s;
}

void BM_Paste(benchmark::State& state) {
    const bool prose = state.range(0) == 0;
    const bool per_read = state.range(1) == 1;
    const std::string big = paste_text(kPasteBytes, prose);
    const std::string small = paste_text(kBaselineBytes, prose);
    const double big_chars = static_cast<double>(vesk::text::to_code_points(big).size());
    const double small_chars = static_cast<double>(vesk::text::to_code_points(small).size());
    double big_s = 0, small_s = 0;
    for (auto _ : state) {
        small_s = paste_seconds(small, per_read);
        big_s = paste_seconds(big, per_read);
        state.SetIterationTime(big_s);
    }
    const double per_char = big_s / big_chars * 1e6;
    const double base_per_char = small_s / small_chars * 1e6;
    state.counters["paste_ms"] = big_s * 1000.0;
    state.counters["per_char_us"] = per_char;
    state.counters["baseline_per_char_us"] = base_per_char;
    state.counters["ratio"] = base_per_char > 0 ? per_char / base_per_char : 0;
    state.counters["target_ms"] = kTargetMs;
    state.counters["target_ratio"] = big_s * 1000.0 / kTargetMs;
}
BENCHMARK(BM_Paste)
    ->ArgNames({"text", "frames"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
