// Child processes for tests: a program started with a chosen environment and its output in
// files or a pipe, waited for with a time limit, and stopped (SIGTERM, then SIGKILL after a
// grace period) and reaped when the object goes, so that a failing test leaves no process
// behind. Exit statuses are the exit code, or 128 + the signal's number.
//
// One thread uses a ChildProcess at a time; only reading its standard output (`read_line`,
// `stdout_ended`) may go on in a second thread while the first writes to, waits for or stops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testkit {

struct ProcessSpec {
    std::vector<std::string> argv;  // argv[0] is searched in PATH when it has no slash
    // Set over the inherited environment.
    std::map<std::string, std::string> env;
    // Names of inherited variables left out of the child's environment.
    std::vector<std::string> unset;
    // Leaves this process's TK_VESK_* variables out of the child's environment.
    bool drop_program_env = false;
    // Where standard output and error go; empty: /dev/null. The same file for both: one log.
    std::filesystem::path out;
    std::filesystem::path err;
    // Adds to `out` instead of starting it afresh.
    bool append = false;
    // Standard error stays this process's own, so that what the child reports shows in the
    // test's output; then `err` is not used.
    bool inherit_err = false;
    // Standard input and output as pipes to this process (`write_stdin`, `read_line`); then
    // `out` is not used.
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    // A process group of its own: stopping it stops whatever it started too.
    bool own_group = false;
};

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const ProcessSpec& spec);
    // `argv` with standard output and error in `log` (empty: nowhere).
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;

    bool started() const { return pid_ > 0 || status_.has_value(); }
    pid_t pid() const { return pid_; }
    // Whether it still runs (reaps it when it ended).
    bool alive();
    // The exit status once it ended within `limit`; nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, SIGKILL after `grace`; the exit status (nothing when it had to be killed).
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL now, and reaps it.
    void kill_now();
    // The exit status of a process that ended, else nothing.
    std::optional<int> status() const { return status_; }

    // With `pipe_stdin`: writes to its standard input; closing it is an end of file.
    bool write_stdin(const std::string& text);
    void close_stdin();
    // With `pipe_stdout`: the next line (without its newline) within `limit`, or nothing.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // With `pipe_stdout`: whether its output reached its end; `read_line` gives nothing more.
    bool stdout_ended() const { return out_ < 0 || out_ended_; }

private:
    void reap(bool block);
    void release();

    pid_t pid_ = -1;
    bool group_ = false;
    bool killed_ = false;
    std::optional<int> status_;
    int in_ = -1;
    int out_ = -1;
    bool out_ended_ = false;
    std::string pending_;
};

// Runs `argv` to its end and returns its exit status, or -1 when it could not run. Its
// output goes to `log` (appended), or nowhere.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log = {});

}  // namespace vesk::testkit
