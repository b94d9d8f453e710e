// tk-vesk: the program. No options; the arguments are only passed on at a restart.
//
// The terminal UI runs when standard input and output are a terminal, unless
// TK_VESK_HEADLESS is set; otherwise the program runs headless until SIGINT or SIGTERM.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "app/shell/app.h"
#include "app/shell/headless_host.h"
#include "app/ui/terminal_host.h"

int main(int argc, char** argv) {
    using namespace vesk::shell;
    std::vector<std::string> args(argv, argv + argc);

    std::unique_ptr<UiHost> host;
    HeadlessHost* headless = nullptr;
    const char* force_headless = std::getenv("TK_VESK_HEADLESS");
    const bool want_headless = force_headless && *force_headless && std::string(force_headless) != "0";
    if (!want_headless && ::isatty(0) && ::isatty(1)) host = vesk::ui::make_terminal_host();
    if (!host) {
        HeadlessOptions options;
        if (const char* s = std::getenv("TK_VESK_POLL_INTERVAL")) {
            char* end = nullptr;
            const double v = std::strtod(s, &end);
            if (end != s && v > 0) options.mail_poll_interval = v;
        }
        auto h = std::make_unique<HeadlessHost>(options);
        headless = h.get();
        headless->watch_signals();
        host = std::move(h);
    }

    AppOptions options;
    options.argv = args;
    int code = 0;
    {
        // The application object is never destroyed: service threads may still use it until the
        // immediate exit below.
        auto* app = new MeshtasticVeskApp(*host, std::move(options));
        code = app->run();
        // What stopped the start-up, once more where it stays readable: the terminal's screen
        // is gone by now, and a headless run's caller reads standard error.
        if (const auto& failure = app->startup_failure()) {
            std::fprintf(stderr, "tk-vesk: %s: %s\n", failure->title.c_str(), failure->text.c_str());
            std::fflush(stderr);
        }
    }
    vesk::logging::flush_logging();
    std::_Exit(code);
}
