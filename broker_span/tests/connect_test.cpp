// The MQTT client's connection attempts: the waits between them, the outage's account in the
// log, and, against real endpoints on loopback (mosquitto over TLS and without, a closed
// port, listeners that stay silent, reset or never accept), the reason and the cost of each
// kind of failure.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <time.h>

#include <atomic>
#include <cstdio>

#include "broker_span/broker_span.h"
#include "broker_span/mqtt_client.h"
#include "broker_span/outage_report.h"
#include "broker_span/tests/support.h"

namespace vesk::test {
namespace {

// A TLS endpoint that completes the handshake and closes each connection after its first packet,
// as a broker does with a client whose first packet is not its CONNECT.
class ClosesAfterHandshake {
public:
    // The context, the certificate and key and the listening socket are all ready before the
    // thread starts, so the thread only reads members that no longer change. A failed step throws,
    // because a test without this endpoint would prove nothing.
    explicit ClosesAfterHandshake(const TestTls& tls) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_use_certificate_file(ctx_, tls.server_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, tls.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("no TLS context for the listener");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for a free one, so test
        // runs side by side do not collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listener failed");
        // getsockname overwrites the address with the bound one, which is how the chosen port
        // becomes known.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The destructor's shutdown makes the blocked accept4 return an error, which is
                // the thread's only way out of the loop.
                if (c < 0) return;  // shut down
                // Without this limit a client that connects and then says nothing would hold the
                // thread in a read, and with it the join in the destructor.
                timeval limit{.tv_sec = 5, .tv_usec = 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, c);
                // The first packet is read, and the connection reset as a broker drops one.
                char packet[4096];
                // SSL_accept returns 1 only for a completed handshake, so a failed one goes
                // straight to the close.
                if (SSL_accept(ssl) == 1) SSL_read(ssl, packet, sizeof packet);
                // Linger switched on with a time of 0 makes the close send a reset instead of an
                // orderly end.
                linger reset{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                // SSL_free does not close a descriptor given by SSL_set_fd, so the close that
                // follows is still needed.
                SSL_free(ssl);
                ::close(c);
            }
        });
    }
    // The order matters: shutdown wakes the blocked accept4, the join waits for the thread, and
    // only then do the descriptor and the context go, since the thread uses both until it returns.
    ~ClosesAfterHandshake() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }

private:
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

using broker_span::AttemptFailure;
using broker_span::ConnectFailure;
using broker_span::MosquittoOptions;
using broker_span::OutageReport;
using broker_span::ReconnectBackoff;

TEST(ReconnectBackoff, DoublesUpToTheMaximumShortenedByJitterAndStartsAfreshAfterAStableConnection) {
    // The generator captures this variable by reference, so each step sets the value that the next
    // jitter will use.
    double random = 0;
    ReconnectBackoff backoff(MosquittoOptions{}, [&] { return random; });
    struct Step {
        double connected_for;  // < 0: a failed attempt; else a connection up this long
        double random;
        double wait;
    };
    // The nominal waits are 1, 2, 4, 8, 16 and then 30, as 32 is cut to the maximum. Each is
    // multiplied by 1 - random / 4, so 8 with 0.5 gives 7. A connection of 29.9 s keeps the
    // nominal 30, while one of 30 s starts again at 1; the failure after it has the nominal 2, and
    // 0.999 brings that to about 1.5.
    const Step steps[] = {
        {-1, 0, 1},  {-1, 0, 2}, {-1, 0, 4},    {-1, 0.5, 8 * 0.875}, {-1, 0, 16},      {-1, 0, 30},
        {-1, 0, 30}, {5, 0, 30}, {29.9, 0, 30}, {30, 0, 1},           {-1, 0.999, 1.5}, {300, 0.2, 0.95},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        random = steps[i].random;
        const double wait =
            steps[i].connected_for < 0 ? backoff.after_failure() : backoff.after_connection(steps[i].connected_for);
        EXPECT_NEAR(wait, steps[i].wait, 0.01) << "step " << i;
    }
    // The jitter only ever shortens a wait, by at most a quarter.
    ReconnectBackoff own(MosquittoOptions{});
    // This instance draws its own random numbers, so only the range can be checked: a nominal wait
    // of 8 must come out between 6 and 8.
    for (double nominal : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
        const double wait = own.after_failure();
        EXPECT_LE(wait, nominal);
        EXPECT_GE(wait, nominal * 0.75);
    }
}

TEST(OutageReport, ReasonOnceWhenDownSummariesBetweenAndOnceWhenBack) {
    OutageReport report("broker.test", 8883, 300);
    const AttemptFailure refused{ConnectFailure::refused, "Connection refused"};
    const AttemptFailure cert{ConnectFailure::certificate, "certificate verify failed"};
    const AttemptFailure timeout{ConnectFailure::timeout, "no TCP connection within 10 s"};
    struct Row {
        double at;
        std::optional<AttemptFailure> failure;  // none: an accepted connection
        double wait;
        std::string key;  // empty: no line
        std::map<std::string, std::string> vars;
    };
    // Times are passed in, so no row waits. The row at 250 is silent because only 243 s have
    // passed since the line at 7; at 310 it is 303 s. The summary counts the failures since the
    // last line (15, 250 and 310, so 3), while the line on return counts the whole outage, 9
    // failures from 0 to 370, and gives the latest reason.
    const std::vector<Row> rows = {
        {0, refused, 1, "log_mqtt_reconnect_failed", {{"error", "connection refused"}, {"seconds", "1.0"}}},
        {1, refused, 2, "", {}},
        {3, refused, 4, "", {}},
        // The reason changed: said at once.
        {7, cert, 8, "log_mqtt_reconnect_failed", {{"error", "certificate not accepted: certificate verify failed"}}},
        {15, cert, 16, "", {}},
        {250, cert, 30, "", {}},
        // A summary period after the last line.
        {310, cert, 30, "log_mqtt_reconnect_failing", {{"count", "3"}, {"elapsed", "310.0"}, {"seconds", "30.0"}}},
        {340, cert, 30, "", {}},
        {370, refused, 30, "log_mqtt_reconnect_failed", {{"error", "connection refused"}}},
        {371.5,
         std::nullopt,
         0,
         "log_mqtt_reconnected",
         {{"count", "9"},
          {"elapsed", "371.5"},
          {"error", "connection refused"},
          {"host", "broker.test"},
          {"port", "8883"}}},
        {380, std::nullopt, 0, "", {}},
        // A new outage.
        {400, timeout, 1, "log_mqtt_reconnect_failed", {{"error", "time-out: no TCP connection within 10 s"}}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // A row with a failure plays a failed attempt, one without plays an accepted connection;
        // both return an optional line.
        const auto line = r.failure ? report.failed(*r.failure, r.wait, r.at) : report.connected(r.at);
        if (r.key.empty()) {
            EXPECT_FALSE(line) << "row " << i << ": " << (line ? line->key : "");
            continue;
        }
        ASSERT_TRUE(line) << "row " << i;
        EXPECT_EQ(line->key, r.key) << "row " << i;
        EXPECT_EQ(line->level, spdlog::level::warn) << "row " << i;
        // Only the variables a row lists are compared, so a row can leave out those that do not
        // matter to it.
        for (const auto& [k, v] : r.vars) EXPECT_EQ(line->vars.at(k), v) << "row " << i << " " << k;
    }

    // A broker whose answers keep changing kind is said a bounded number of times per period.
    OutageReport flapping("broker.test", 1883, 300);
    int lines = 0;
    // The calls run from 0 to 195 s, inside one period of 300 s, and each reason differs from the
    // one before. The first opens the outage; of the 39 changes after it only MAX_REASON_CHANGES
    // may produce a line.
    for (int i = 0; i < 40; ++i)
        if (flapping.failed(i % 2 == 0 ? refused : timeout, 1, i * 5.0)) ++lines;  // 200 s
    EXPECT_EQ(lines, 1 + OutageReport::MAX_REASON_CHANGES);
}

// One connection attempt of a real client (the program's default options) to an endpoint,
// and what came of it.
struct Attempt {
    std::string name;
    std::string host;
    int port = 0;
    bool tls = false;
    ConnectFailure kind = ConnectFailure::other;
    // A text the failure must contain. An empty one matches every text, so such an attempt is
    // checked by its kind alone.
    std::string detail_has;
    std::optional<std::string> username, password;

    std::unique_ptr<broker_span::MqttClient> client;
    // Guards the results below, which the callbacks write on the client's thread while the test
    // polls done().
    std::mutex mutex;
    std::optional<AttemptFailure> failure;
    double cpu_seconds = -1;   // of the client's thread, when the failure was reported
    double wall_seconds = -1;  // from the start of the loop
    std::optional<std::pair<int, std::string>> disconnect;
    bool connected = false;
    // Written by the test just before loop_start and then only read by the callback, so it needs
    // no lock.
    std::chrono::steady_clock::time_point started;

    bool done() {
        std::lock_guard lock(mutex);
        return failure.has_value() || connected;
    }
};

// The clock counts the CPU time of the calling thread alone, so this must be called on the thread
// that is to be measured.
double thread_cpu_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Every kind of failure is told apart, reported once as the attempt's disconnection with the
// same text, ends within the connect time-out, and costs the client's thread a few
// milliseconds of CPU: nothing spins, whatever the endpoint does.
TEST(ConnectAttempt, EachFailureHasItsReasonAndCostsLittle) {
    TestHome home;
    const TestTls trusted(home.dir() / "tls-a");
    const TestTls untrusted(home.dir() / "tls-b");
    const TestTls other_host(home.dir() / "tls-c", "127.0.0.2");
    // Signed by the trusted authority, but for another address.
    {
        const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
        const auto dir = home.dir() / "tls-c";
        // Signs the request of tls-c again with the authority of tls-a. Otherwise the chain itself
        // would fail and the attempt would repeat the untrusted authority case instead of reaching
        // the host name check. This must happen before other_host_broker starts with the file.
        const std::string cmd = "openssl x509 -req -in " + q(dir / "server.csr") + " -CA " + q(trusted.ca_cert) +
                                " -CAkey " + q(home.dir() / "tls-a" / "ca.key") + " -CAcreateserial -out " +
                                q(other_host.server_cert) + " -days 2 -extfile " + q(dir / "server.ext") +
                                " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    const auto pw_file = home.dir() / "passwd";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c '" + pw_file.string() + "' hub right >/dev/null 2>&1").c_str()), 0);
    ::chmod(pw_file.c_str(), 0600);

    Broker plain;
    Broker tls_broker(trusted.broker_lines());
    Broker untrusted_broker(untrusted.broker_lines());
    Broker other_host_broker(other_host.broker_lines());
    Broker auth("allow_anonymous false\npassword_file " + pw_file.string());
    OddListener silent(OddListener::Mode::silent);
    OddListener reset(OddListener::Mode::reset);
    OddListener full(OddListener::Mode::full);
    ClosesAfterHandshake closes(trusted);
    // Asked for after the listeners above are set up, so that the number is not handed to one of
    // them.
    const int closed_port = free_tcp_port();

    const char* old_file = std::getenv("SSL_CERT_FILE");
    // A copy, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string saved = old_file != nullptr ? old_file : "";
    // Puts the variable back on each way out, a failed ASSERT included, and removes it if it was
    // not set before. The attempts are declared later and so are destroyed first, while the test's
    // value still stands.
    struct Restore {
        const std::string& saved;
        bool had;
        ~Restore() { had ? ::setenv("SSL_CERT_FILE", saved.c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); }
    } restore{saved, old_file != nullptr};
    ::setenv("SSL_CERT_FILE", trusted.ca_cert.c_str(), 1);

    using K = ConnectFailure;
    const std::string lo = "127.0.0.1";
    // Held by pointer because the callbacks and the callers of add keep the address of an Attempt
    // while the vector grows; an Attempt with its mutex could not be moved anyway.
    std::vector<std::unique_ptr<Attempt>> attempts;
    const auto add = [&](std::string name, int port, bool tls, K kind, std::string has) {
        auto a = std::make_unique<Attempt>();
        a->name = std::move(name);
        a->host = lo;
        a->port = port;
        a->tls = tls;
        a->kind = kind;
        a->detail_has = std::move(has);
        attempts.push_back(std::move(a));
        return attempts.back().get();
    };
    add("plain, closed port", closed_port, false, K::refused, "connection refused");
    add("TLS, closed port", closed_port, true, K::refused, "connection refused");
    // With the backlog full the TCP connection never completes, so the text must name that stage.
    // The silent listener below does accept, and there the text names the CONNACK or the handshake
    // that never came.
    add("plain, backlog full", full.port(), false, K::timeout, "no TCP connection within 10 s");
    add("TLS, backlog full", full.port(), true, K::timeout, "no TCP connection within 10 s");
    add("plain, silent", silent.port(), false, K::timeout, "no CONNACK within 10 s");
    add("TLS, silent", silent.port(), true, K::timeout, "no answer to the TLS handshake within 10 s");
    add("plain, reset", reset.port(), false, K::closed, "before the CONNACK");
    add("TLS, reset", reset.port(), true, K::tls_handshake, "during the handshake");
    add("TLS, untrusted authority", untrusted_broker.port(), true, K::certificate, "certificate verify failed");
    add("TLS, certificate of another host", other_host_broker.port(), true, K::certificate,
        "host name verification failed");
    add("TLS to a plain broker", plain.port(), true, K::tls_handshake, "");
    add("plain to a TLS broker", tls_broker.port(), false, K::closed, "before the CONNACK");
    // Here the handshake succeeds and the loss comes after it, so the kind must be closed and not
    // tls_handshake.
    add("TLS, closed after the handshake", closes.port(), true, K::closed, "before the CONNACK");
    Attempt* bad_password = add("plain, wrong password", auth.port(), false, K::broker_refused, "not authorised");
    bad_password->username = "hub";
    bad_password->password = "wrong";
    // The control: if the trust set-up were wrong, this attempt would fail too, and the
    // certificate failures above would prove nothing. Its kind is not checked.
    Attempt* control = add("TLS, trusted broker", tls_broker.port(), true, K::other, "");

    for (auto& a : attempts) {
        a->client = broker_span::make_mosquitto_client();
        ASSERT_TRUE(a->client);
        Attempt* p = a.get();
        broker_span::MqttCallbacks cb;
        cb.on_attempt_failed = [p](const AttemptFailure& f, double) {
            // Read first and on the client's thread, so the figure holds all the CPU time this
            // thread has used up to the report.
            const double cpu = thread_cpu_now();
            std::lock_guard lock(p->mutex);
            // The client goes on trying until it is stopped; only the first failure counts, and
            // the first disconnection is kept in the same way, so the two texts can be compared.
            if (p->failure) return;
            p->failure = f;
            p->cpu_seconds = cpu;
            p->wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p->started).count();
        };
        cb.on_disconnect = [p](broker_span::MqttClient&, int code, const std::string& text) {
            std::lock_guard lock(p->mutex);
            if (!p->disconnect) p->disconnect = std::make_pair(code, text);
        };
        cb.on_connect = [p](broker_span::MqttClient&, int rc, const std::string&) {
            std::lock_guard lock(p->mutex);
            if (rc == 0) p->connected = true;
        };
        // The callbacks are in place before the loop starts, so no early event is missed.
        a->client->set_callbacks(std::move(cb));
        if (a->username) a->client->set_credentials(*a->username, a->password);
        if (a->tls) a->client->enable_tls();
        a->client->connect_async(a->host, a->port, broker_span::MQTT_KEEPALIVE_DEFAULT_SECONDS);
    }
    for (auto& a : attempts) {
        // Stamped for each attempt just before its own loop, so the set-up of the others is not
        // measured.
        a->started = std::chrono::steady_clock::now();
        a->client->loop_start();
    }
    // The attempts run at the same time, so the time-outs of 10 s overlap and 40 s is enough for
    // all.
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& a : attempts)
                if (!a->done()) return false;
            return true;
        },
        40s));
    for (auto& a : attempts) a->client->loop_stop();

    EXPECT_TRUE(control->connected) << "the trusted broker must accept the client";
    for (auto& a : attempts) {
        if (a.get() == control) continue;
        std::lock_guard lock(a->mutex);
        ASSERT_TRUE(a->failure) << a->name;
        const AttemptFailure& f = *a->failure;
        std::printf("FIGURE attempt %-34s %-60s cpu %.1f ms, after %.2f s\n", a->name.c_str(), f.text().c_str(),
                    a->cpu_seconds * 1e3, a->wall_seconds);
        EXPECT_EQ(f.kind, a->kind) << a->name << ": " << f.text();
        EXPECT_NE(f.text().find(a->detail_has), std::string::npos) << a->name << ": " << f.text();
        EXPECT_EQ(f.text().find("Unknown error"), std::string::npos) << a->name;
        ASSERT_TRUE(a->disconnect) << a->name;
        // A code of 0 would mean an expected disconnection, which no failed attempt is.
        EXPECT_NE(a->disconnect->first, 0) << a->name;
        EXPECT_EQ(a->disconnect->second, f.text()) << a->name;
        // A few milliseconds; the bound leaves room for a loaded machine and the first
        // attempt's TLS set-up.
        EXPECT_LT(a->cpu_seconds, 0.15) << a->name;
        // A time-out must really have waited. The bound of 9.5 s leaves half a second for clock
        // and scheduling differences around the 10 s.
        if (f.kind == K::timeout) {
            EXPECT_GE(a->wall_seconds, 9.5) << a->name;
        }
        EXPECT_LT(a->wall_seconds, 25.0) << a->name;
    }
}

}  // namespace
}  // namespace vesk::test
