// The restart: a stuck mail poll makes the network-service watchdog end the UI; the process
// then re-executes itself with its arguments, or exits with the launcher's restart code.
#include <sys/wait.h>

#include <fstream>

#include "app/shell/tests/shell_fixture.h"

namespace vesk::shell::testing {
namespace {

std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

int run_probe(const std::string& mode, const std::filesystem::path& state) {
    const std::string cmd = std::string(RESTART_PROBE) + " " + mode + " '" + state.string() + "'";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Restart, StuckPollReexecutesTheProgramWithTheSameArguments) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}});
    const auto state = home.path() / "runs.txt";
    EXPECT_EQ(run_probe("reexec", state), 0);
    const auto runs = lines(state);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], "run reexec " + state.string());
    EXPECT_EQ(runs[1], runs[0]);
}

TEST(Restart, WithoutReexecutionTheExitCodeAsksTheLauncher) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}});
    const auto state = home.path() / "runs.txt";
    EXPECT_EQ(run_probe("fail", state), RESTART_REQUESTED_EXIT_CODE);
    EXPECT_EQ(lines(state).size(), 1u);
}

}  // namespace
}  // namespace vesk::shell::testing
