// Bad days at start-up, against the real program, headless and under tmux: a damaged store
// (random bytes, truncated), a store that can only be read (immutable, on a read-only mount), a
// store whose write-ahead log cannot be opened, a base directory that takes no writes, a full
// disk (a small tmpfs filled up), a damaged settings file, a language setting that names no installed language or holds a path, a base
// directory without its language folder, and a second program on one base directory. Each
// case says what the program shows (the screen) or writes (standard error, the log), its exit
// status, and that every file it found is unchanged afterwards (checksums before and after).
//
// The mounts live in a mount namespace of the test's own (entered before any thread starts),
// so nothing leaks into the machine's; where that cannot be had (not root), the cases that
// need it skip with the reason, or fail when VESK_REQUIRE_NETNS=1 (as continuous integration
// sets it).
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/tests/tmux_program.h"
#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::tmux_test::quote;
using namespace std::chrono_literals;

// ---- a mount namespace of the test's own ------------------------------------------------------

std::string enter_private_mounts() {
    if (::geteuid() != 0) return "not root: no mounts can be made";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private: ") + std::strerror(errno);
    }
    return {};
}
// Entered while the process has one thread (a mount namespace cannot be left or entered by one
// thread of several); empty when mounts can be made.
const std::string g_no_mounts = enter_private_mounts();

bool strict() {
    const char* v = std::getenv("VESK_REQUIRE_NETNS");
    return v != nullptr && std::string(v) == "1";
}

// ---- file helpers -----------------------------------------------------------------------------

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string fnv(const std::string& data) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    return std::to_string(data.size()) + ":" + std::to_string(h);
}

// What the program writes on any start: its log and its archive, the version file, the lock.
bool written_by_any_start(const fs::path& rel) {
    const std::string first = rel.begin()->string();
    const std::string name = rel.filename().string();
    return first == "Logs" || rel.extension() == ".log" || name == "VERSION" || name == "tk-vesk.lock";
}

// Checksums of every file below `dir` but those.
std::map<std::string, std::string> checksums(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const fs::path rel = fs::relative(it->path(), dir);
        if (rel.string().rfind("fill", 0) == 0 || written_by_any_start(rel)) continue;
        out[rel.string()] = fnv(read_all(it->path()));
    }
    return out;
}

bool set_immutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Screen text as one line: box lines and the toasts' bars dropped, white space collapsed (long
// texts wrap).
std::string flat(const std::string& screen) {
    std::string s = std::regex_replace(screen, std::regex("\u2502|\u256D|\u256E|\u256F|\u2570|\u2500|\u258C"), " ");
    return std::regex_replace(s, std::regex("\\s+"), " ");
}

// ---- the fixture ------------------------------------------------------------------------------

struct Outcome {
    std::optional<int> status;  // after SIGTERM when it still ran at the end of the wait
    std::string err;            // standard error
    std::string log;            // tk-vesk.log
};

class StartupCase : public vesk::tmux_test::Program {
public:
    // ---- what the cases' damage steps use ----
    const fs::path& home() const { return home_; }
    fs::path db_path() const { return home_ / "tk-vesk.db"; }
    void make_store_of_nine() { store_of_nine(); }
    void make_immutable(const fs::path& p) { immutable(p); }
    bool mounts_possible() { return need_mounts(); }
    void mount_read_only(const fs::path& p) { bind_read_only(p); }
    void fill_disk(bool with_store) { full_disk(with_store); }

protected:
    void TearDown() override {
        undo_damage();
        std::error_code ec;
        if (!home_.empty()) {
            fs::remove(exit_file(), ec);
            fs::remove(err_file(), ec);
        }
        Program::TearDown();
    }

    fs::path db() const { return home_ / "tk-vesk.db"; }

    // The base directory as a fresh one: the language files and the deployment only.
    void reset_home() {
        undo_damage();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home_, ec)) fs::remove_all(e.path(), ec);
        fs::create_directories(home_ / "language");
        for (const auto& f : fs::directory_iterator(vesk::tmux_test::bin_dir() / "language")) {
            fs::copy_file(f.path(), home_ / "language" / f.path().filename());
        }
        std::ofstream(home_ / "deployment.json") << ordered_json{
            {"RELAY_HOST", "127.0.0.1"},
            {"RELAY_HOST_FALLBACK_IP", ""},
            {"RELAY_TOKEN", "TESTTOKEN000000000"},
            {"GITHUB_RAW_HOST", "127.0.0.1"},
            {"NETWORK_STATS_HOST", "127.0.0.1"}}.dump();
    }

    // The settings of a node that has been set up: the area list comes first.
    void settings(ordered_json extra = ordered_json::object()) {
        ordered_json cfg{{"language", "en"},   {"terms_accepted", true},         {"first_name", "Ann"},
                         {"mock_mode", true},  {"internet_sync_enabled", false}, {"new_mail_announce_enabled", false},
                         {"log_level", "INFO"}};
        for (const auto& [k, v] : extra.items()) cfg[k] = v;
        std::ofstream(home_ / "config.json") << cfg.dump(2);
    }

    // A store of nine messages in EN.TALK, closed (its log folded into the file).
    void store_of_nine() {
        {
            vesk::database::DbFileOverride use(db());
            vesk::database::DatabaseManager::init_db();
            vesk::database::DatabaseManager::add_echo_area("EN.TALK", "Talk");
            for (int i = 0; i < 9; ++i) {
                vesk::models::Message m;
                m.msg_id = "m" + std::to_string(i);
                m.area_name = "EN.TALK";
                m.from_user = "Olga";
                m.from_node = "0x1234";
                m.to_user = "All";
                m.to_node = "*";
                m.subject = "Subject " + std::to_string(i);
                m.timestamp = "2026-12-01 10:0" + std::to_string(i);
                m.body = std::string(600, static_cast<char>('a' + i));
                ASSERT_TRUE(vesk::database::DatabaseManager::add_message(m));
            }
            vesk::database::DatabaseManager::close_thread_connection();
        }
        ASSERT_FALSE(fs::exists(db().string() + "-wal"));
    }

    // Mounts (undone by undo_damage).
    bool need_mounts() {
        if (g_no_mounts.empty()) return true;
        if (strict()) {
            ADD_FAILURE() << "mounts are needed: " << g_no_mounts;
        } else {
            skipped_ = "mounts cannot be made here: " + g_no_mounts;
        }
        return false;
    }
    void bind_read_only(const fs::path& p) {
        ASSERT_EQ(::mount(p.c_str(), p.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        mounts_.push_back(p);
        ASSERT_EQ(::mount(nullptr, p.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }
    // The base directory on a tmpfs of 2 MiB with the language files, the deployment, the
    // settings and (when `with_store`) the store of nine, then filled to the last byte.
    void full_disk(bool with_store) {
        const fs::path keep = home_.string() + ".keep";
        fs::create_directories(keep);
        fs::copy(home_, keep, fs::copy_options::recursive);
        ASSERT_EQ(::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0) << std::strerror(errno);
        mounts_.push_back(home_);
        fs::copy(keep, home_, fs::copy_options::recursive);
        fs::remove_all(keep);
        if (with_store) store_of_nine();
        const int fd = ::open((home_ / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {}
        while (::write(fd, block.data(), 1) > 0) {}
        ASSERT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    void immutable(const fs::path& p) {
        if (!set_immutable(p, true)) {
            skipped_ = "the file system of " + p.string() + " keeps no immutable flag: " + std::strerror(errno);
            return;
        }
        immutable_.push_back(p);
    }
    void undo_damage() {
        for (const auto& p : immutable_) set_immutable(p, false);
        immutable_.clear();
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        mounts_.clear();
    }

    std::vector<std::string> program_argv() const {
        std::vector<std::string> argv = isolation().value_or(std::vector<std::string>{});
        argv.push_back(program_.string());
        return argv;
    }

    // Headless: the program's own end within `limit`, else SIGTERM.
    Outcome run_headless(std::chrono::milliseconds limit = 30s, const std::function<bool()>& done_early = {}) {
        vesk::testkit::ChildProcess child(
            vesk::testkit::ProcessSpec{.argv = program_argv(),
                                       .env = {{"TK_VESK_HOME", home_.string()}, {"TK_VESK_HEADLESS", "1"}},
                                       .drop_program_env = true,
                                       .err = err_file()});
        Outcome o;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if ((o.status = child.wait(100ms))) break;
            if (done_early && done_early()) break;
        }
        if (!o.status) o.status = child.stop();
        o.err = read_all(err_file());
        o.log = read_all(home_ / "tk-vesk.log");
        return o;
    }

    // Under tmux at 132x43, the exit status recorded outside the base directory (which may
    // take no writes).
    void start_in_tmux() {
        std::error_code ec;
        fs::remove(exit_file(), ec);
        std::string program;
        for (const auto& a : program_argv()) program += quote(a) + " ";
        const std::string shell = "sh -c " + quote(program + "; echo $? > " + quote(exit_file().string()));
        new_session("t", "-x 132 -y 43 -e TK_VESK_HOME=" + quote(home_.string()) + " -e TERM=xterm-256color", shell);
    }
    std::optional<int> tmux_status() {
        std::ifstream in(exit_file());
        int status = -1;
        if (!(in >> status)) return std::nullopt;
        return status;
    }
    bool screen_has_all(const std::vector<std::string>& texts) {
        const std::string s = flat(screen());
        for (const auto& t : texts)
            if (s.find(t) == std::string::npos) return false;
        return true;
    }

    // Beside the base directory, whose name the fixture picks in SetUp: each case has its own.
    fs::path exit_file() const { return home_.string() + ".exit"; }
    fs::path err_file() const { return home_.string() + ".stderr"; }
    std::vector<fs::path> mounts_, immutable_;
    std::string skipped_;
};

// ---- the cases that stop the start-up ---------------------------------------------------------

struct Failure {
    const char* name;
    // Makes the damage; home is the base directory with its settings, language files and
    // deployment.
    std::function<void(StartupCase&)> damage;
    // What standard error, the log and the screen say (the failing path among them).
    std::function<std::vector<std::string>(StartupCase&)> says;
    // The log has the report (false where the log belongs to someone else or cannot be written).
    bool logged = true;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

}  // namespace

// Each case twice, on a fresh base directory each time: headless (the program ends at once
// with status 1, the report on standard error and in the log) and under tmux (the report on
// screen until Q leaves, with status 1). Every file the program found is unchanged, and no
// file is added (the store gets no -wal or -shm beside it).
class StartupFailure : public StartupCase, public ::testing::WithParamInterface<Failure> {};

TEST_P(StartupFailure, IsShownAndEndsTheProgramWithNothingChanged) {
    const Failure& f = GetParam();
    for (const bool under_tmux : {false, true}) {
        SCOPED_TRACE(under_tmux ? "under tmux" : "headless");
        reset_home();
        settings();
        f.damage(*this);
        if (HasFatalFailure() || HasFailure()) return;
        if (!skipped_.empty()) GTEST_SKIP() << skipped_;
        const auto before = checksums(home_);
        const auto says = f.says(*this);
        if (!under_tmux) {
            const Outcome o = run_headless();
            ASSERT_TRUE(o.status) << "the program ran on; its log:\n" << o.log;
            EXPECT_EQ(*o.status, 1) << o.err;
            EXPECT_NE(o.err.find("tk-vesk: tk-vesk cannot start: "), std::string::npos) << o.err;
            for (const auto& t : says) EXPECT_NE(o.err.find(t), std::string::npos) << t << "\n" << o.err;
            if (f.logged) {
                EXPECT_NE(o.log.find("[ERROR]"), std::string::npos) << o.log;
                for (const auto& t : says) EXPECT_NE(o.log.find(t), std::string::npos) << t << "\n" << o.log;
            }
            EXPECT_EQ(o.log.find(" log_"), std::string::npos) << "a bare key in the log:\n" << o.log;
        } else {
            start_in_tmux();
            // The whole report and its button (a capture may come between two parts of a frame).
            auto shown = says;
            shown.insert(shown.end(), {"tk-vesk cannot start", "Quit"});
            ASSERT_TRUE(wait_until([&] { return screen_has_all(shown); }, 60)) << screen();
            save_capture(std::string("startup-") + f.name);
            EXPECT_FALSE(tmux_status()) << "it ended before a key was pressed";
            keys("q");
            ASSERT_TRUE(wait_until([&] { return tmux_status().has_value(); }, 30)) << screen();
            EXPECT_EQ(tmux_status(), 1) << screen();
            end_session();
        }
        EXPECT_EQ(checksums(home_), before);
        undo_damage();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        Failure{"store_random_bytes",
                [](StartupCase& c) {
                    std::ofstream out(c.db_path(), std::ios::binary);
                    std::mt19937 rng(34);
                    for (int i = 0; i < 69632; ++i) out.put(static_cast<char>(rng()));
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"The message store " + c.db_path().string() + " is damaged", "left exactly as it is"};
                }},
        Failure{"store_truncated",
                [](StartupCase& c) {
                    c.make_store_of_nine();
                    fs::resize_file(c.db_path(), fs::file_size(c.db_path()) / 2);
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"The message store " + c.db_path().string() + " is damaged", "left exactly as it is"};
                }},
        Failure{"store_immutable",
                [](StartupCase& c) {
                    c.make_store_of_nine();
                    c.make_immutable(c.db_path());
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"The message store " + c.db_path().string() + " can be read but not written", "chattr -i"};
                }},
        Failure{"store_on_read_only_mount",
                [](StartupCase& c) {
                    c.make_store_of_nine();
                    if (c.mounts_possible()) c.mount_read_only(c.db_path());
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"The message store " + c.db_path().string() + " can be read but not written",
                            "Read-only file system"};
                }},
        // SQLite cannot open the store's write-ahead log: trouble of the file system, said as
        // a store that cannot be read.
        Failure{"store_log_cannot_be_opened",
                [](StartupCase& c) {
                    c.make_store_of_nine();
                    fs::create_directory(c.db_path().string() + "-wal");
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"The message store " + c.db_path().string() + " cannot be read",
                            "unable to open database file"};
                }},
        Failure{"store_of_a_newer_version",
                [](StartupCase& c) {
                    c.make_store_of_nine();
                    // The schema version is the header's user version (4 bytes, big-endian, at 60).
                    std::fstream f(c.db_path(), std::ios::in | std::ios::out | std::ios::binary);
                    f.seekp(60);
                    f.write("\0\0\0\x63", 4);
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"The message store " + c.db_path().string() + " was written by a newer version"};
                }},
        Failure{"base_dir_read_only",
                [](StartupCase& c) {
                    c.make_store_of_nine();
                    if (c.mounts_possible()) c.mount_read_only(c.home());
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"The base directory " + c.home().string() + " cannot be written", "TK_VESK_HOME"};
                },
                /*logged=*/false},
        Failure{"disk_full_fresh",
                [](StartupCase& c) {
                    if (c.mounts_possible()) c.fill_disk(false);
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"There is no room left on the disk that holds " + c.home().string(), "Free some space"};
                },
                /*logged=*/false},
        Failure{"disk_full_with_store",
                [](StartupCase& c) {
                    if (c.mounts_possible()) c.fill_disk(true);
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"There is no room left on the disk that holds " + c.home().string(), "Free some space"};
                },
                /*logged=*/false},
        Failure{"language_folder_missing",
                [](StartupCase& c) {
                    c.make_store_of_nine();
                    fs::remove_all(c.home() / "language");
                },
                [](StartupCase& c) -> std::vector<std::string> {
                    return {"The language folder " + (c.home() / "language").string() + " is missing"};
                }}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// ---- the cases the program runs on ------------------------------------------------------------

namespace {

// Every file found before is still there with the same content (the program may add its own).
void expect_found_files_unchanged(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after) {
    for (const auto& [name, sum] : before) {
        auto it = after.find(name);
        ASSERT_NE(it, after.end()) << name << " is gone";
        EXPECT_EQ(it->second, sum) << name << " was changed";
    }
}

}  // namespace

// A settings file that cannot be read is moved aside unchanged, and the user is told where
// before the set-up asks anew: on standard error headless (which then ends with status 1, the
// set-up needing a terminal), on a screen of its own before the wizard under tmux.
TEST_F(StartupCase, ADamagedSettingsFileIsSaidBeforeTheWizard) {
    const std::string damaged = "{\n  \"language\": \"en\",\n  \"first_name\": \"Ann\"\n";
    for (const bool under_tmux : {false, true}) {
        SCOPED_TRACE(under_tmux ? "under tmux" : "headless");
        reset_home();
        std::ofstream(home_ / "config.json") << damaged;
        const std::string kept_prefix = (home_ / "config.json.damaged-").string();
        const std::vector<std::string> says{
            "Settings file damaged", "The settings file " + (home_ / "config.json").string() + " could not be read",
            "It was kept as " + kept_prefix};
        std::optional<fs::path> kept;
        auto find_kept = [&] {
            for (const auto& e : fs::directory_iterator(home_))
                if (e.path().string().rfind(kept_prefix, 0) == 0) kept = e.path();
            return kept.has_value();
        };
        if (!under_tmux) {
            // Without a terminal the set-up it undid cannot be done again: it ends at once.
            const Outcome o = run_headless();
            EXPECT_EQ(o.status, 1) << o.err;
            for (const auto& t : says) EXPECT_NE(o.err.find(t), std::string::npos) << t << "\n" << o.err;
            EXPECT_NE(o.err.find("The set-up (language, terms) is not done"), std::string::npos) << o.err;
            EXPECT_NE(o.log.find("[WARNING]"), std::string::npos) << o.log;
            EXPECT_NE(o.log.find(says[1]), std::string::npos) << o.log;
        } else {
            start_in_tmux();
            ASSERT_TRUE(wait_until([&] { return screen_has_all(says); }, 60)) << screen();
            EXPECT_EQ(screen().find("First name"), std::string::npos) << "the wizard came first:\n" << screen();
            save_capture("startup-settings-damaged");
            keys("Enter");
            ASSERT_TRUE(wait_for("First name")) << screen();
            keys("C-q");
            ASSERT_TRUE(wait_until([&] { return tmux_status().has_value(); }, 30)) << screen();
            EXPECT_EQ(tmux_status(), 0) << screen();
            end_session();
        }
        ASSERT_TRUE(find_kept()) << "no " << kept_prefix << "* file";
        EXPECT_EQ(read_all(*kept), damaged);
    }
}

// A language setting that names no installed language, or holds a path, is not followed: the
// program runs in English (never on bare keys), says so in the log and on screen, and leaves
// the setting as it is.
TEST_F(StartupCase, AnUnknownLanguageFallsBackToEnglish) {
    struct Case {
        ordered_json value;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"english", "Language english is not installed ("},
        {"../ru", "The language setting ../ru is not a language code; English is used"},
        {"ru/../ru", "The language setting ru/../ru is not a language code; English is used"},
        {7, "The language setting 7 is not a language code; English is used"},
    };
    for (const auto& c : cases) {
        for (const bool under_tmux : {false, true}) {
            SCOPED_TRACE(c.value.dump() + (under_tmux ? " under tmux" : " headless"));
            reset_home();
            settings({{"language", c.value}});
            const auto before = checksums(home_);
            if (!under_tmux) {
                const Outcome o = run_headless(30s, [&] {
                    return read_all(home_ / "tk-vesk.log").find("Running without the terminal UI") != std::string::npos;
                });
                EXPECT_EQ(o.status, 0) << o.err;
                EXPECT_NE(o.log.find("[WARNING] meshtastic_vesk.app: " + c.logged), std::string::npos) << o.log;
                EXPECT_EQ(o.log.find(" log_"), std::string::npos) << "a bare key in the log:\n" << o.log;
            } else {
                start_in_tmux();
                ASSERT_TRUE(wait_for("Personal mail")) << screen();
                ASSERT_TRUE(wait_until([&] { return screen_has_all({"English is used"}); }, 30)) << screen();
                const std::string top = screen_lines().at(0);
                EXPECT_TRUE(std::regex_search(top, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun) \\d\\d ")))
                    << "the clock is not in English: " << top;
                const auto pid = program_pid();
                ASSERT_TRUE(pid);
                ::kill(*pid, SIGTERM);
                ASSERT_TRUE(wait_until([&] { return tmux_status().has_value(); }, 30)) << screen();
                EXPECT_EQ(tmux_status(), 0) << screen();
                end_session();
            }
            expect_found_files_unchanged(before, checksums(home_));
        }
    }
}

// One program per base directory: a second start, headless or under tmux, names the process
// that holds the directory and ends with status 1, leaving the first one's log where it is.
// Once the first has ended, the directory is free again.
TEST_F(StartupCase, ASecondProgramOnOneBaseDirectorySaysWhichProcessHoldsIt) {
    reset_home();
    settings();
    vesk::testkit::ChildProcess first(
        vesk::testkit::ProcessSpec{.argv = program_argv(),
                                   .env = {{"TK_VESK_HOME", home_.string()}, {"TK_VESK_HEADLESS", "1"}},
                                   .drop_program_env = true});
    const std::string running = "Running without the terminal UI";
    ASSERT_TRUE(wait_until([&] { return read_all(home_ / "tk-vesk.log").find(running) != std::string::npos; }, 60))
        << read_all(home_ / "tk-vesk.log");
    const std::string first_log = read_all(home_ / "tk-vesk.log");
    auto stable = [&] {
        auto sums = checksums(home_);
        for (auto it = sums.begin(); it != sums.end();)
            it = it->first.rfind("tk-vesk.db", 0) == 0 ? sums.erase(it) : std::next(it);
        return sums;
    };
    const auto before = stable();
    const std::vector<std::string> says{"Another tk-vesk (process " + std::to_string(first.pid()) +
                                        ") is running on the base directory " + home_.string()};

    const Outcome second = run_headless();
    ASSERT_TRUE(second.status) << "the second program ran on";
    EXPECT_EQ(*second.status, 1);
    for (const auto& t : says) EXPECT_NE(second.err.find(t), std::string::npos) << t << "\n" << second.err;

    start_in_tmux();
    ASSERT_TRUE(wait_until([&] { return screen_has_all(says); }, 60)) << screen();
    save_capture("startup-already-running");
    keys("q");
    ASSERT_TRUE(wait_until([&] { return tmux_status().has_value(); }, 30)) << screen();
    EXPECT_EQ(tmux_status(), 1) << screen();
    end_session();

    // The first runs on, its log in place and not archived by the second start.
    EXPECT_TRUE(first.alive());
    EXPECT_EQ(read_all(home_ / "tk-vesk.log").rfind(first_log, 0), 0u) << read_all(home_ / "tk-vesk.log");
    EXPECT_TRUE(!fs::exists(home_ / "Logs") || fs::is_empty(home_ / "Logs"));
    EXPECT_EQ(stable(), before);
    EXPECT_EQ(first.stop(), 0);

    fs::remove(home_ / "tk-vesk.log");
    const Outcome after =
        run_headless(30s, [&] { return read_all(home_ / "tk-vesk.log").find(running) != std::string::npos; });
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.log.find(running), std::string::npos) << after.log;
}
