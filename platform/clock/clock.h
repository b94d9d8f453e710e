#pragma once
// The one clock type of the process, and the seam through which tests put their own in its place.
//
// Monotonic seconds (now) are for time-outs, pacing and timers; wall seconds (Unix time) only for
// stamps that travel or are stored, and what is shown. The system clock's wall seconds take a
// test's step from VESK_TEST_WALL_SHIFT_FILE (clock.cpp), never the machine's clock.
//
// The time scale. TK_VESK_TIME_SCALE is read in one place, by the system clock (clock.cpp), and
// is carried by the clock as time_scale(): the program's waits on the radio road (the carriers'
// rounds and rests, the hub request client's radio waits, the mail poll timer, the heartbeat of
// beacons and hellos, the stuck bound of the network watchdog: app/main.cpp) and the hub's answer
// air (the share's window, its air and its requester's wait: app/shell/service_starters.cpp) are
// each multiplied by it once, by whoever makes them, from the clock they are handed. The clock's
// own seconds are real seconds.
//
// Who owns it and who receives it. The program (app/main.cpp) takes system_clock() as its one
// clock and hands it to the terminal UI (tui::AppOptions::clock, so the screens' stamps and a
// written message's time stamp read it through tui::Application::wall), the shell
// (AppTimings::clock) and the shell's network service (NetworkServiceOptions::clock). The shell
// hands its clock on to the device link (DeviceOptions::clock), which gives it to every carrier
// it makes on the board (CarrierOptions::clock: rounds, retries, cool-downs and duty-cycle
// rests), to the hub (EchoDeskOptions::clock and the hub's radio carriers), and to the two parts
// that have no instance, through their one process-wide seam each, set when the application
// object is made and reset when it goes: the store (database::set_clock; its expiry, push marks
// and presence beacons, store/crypto_utils.cpp included) and the network status
// (network_status::set_clock; `updated_at`). A duty-cycle rest is judged on the clock of the
// carrier that started it (air_carrier/duty_cycle.cpp: its end, the end kept across a restart,
// and the end shown on the screens). The stand-alone hub (echo_desk/main.cpp) hands
// system_clock() to its server and to the store the same way.
//
// The other modules (the hub request client, the broker link, discovery, governance, the log)
// take a `std::shared_ptr<Clock>` in their options and read time and wait only through it; the
// program builds them on the default, system_clock(): the same instance as the program's clock.
//
// Reads of the OS clock that stay, and why (file: what it reads: why).
// - platform/clock/clock.cpp: steady_clock and system_clock: the clock implementation itself.
// - platform/clock/event.h, app/shell/network_service.cpp (request_stop), app/shell/swarm_step.cpp
//   (the wait for its walk), the shutdown's thread waits, platform/tui/app.cpp (pump_until,
//   join_workers), platform/tui/finalcut_driver.cpp (frame pacing and the key round), the event
//   loop's asio timers, swarm_meet/completion.h, swarm_meet/when_all.h: steady_clock: how long
//   one thread waits for another to end or answer; real time, because a test's manual clock does
//   not move while a thread hangs.
// - app/shell/thread_dumps.cpp (the stack dumps and hang log) and app/shell/watchdogs.cpp (the
//   hang log's heading, std::time): the dump thread outlives every owner of a clock, and the
//   heading dates a hang for whoever reads the file: the real date.
// - platform/net/socket.cpp, platform/meshlink/stream_link.cpp, ble_link.cpp, serial_stream.cpp,
//   board_client.cpp (its heartbeat, config and write pacing), courier_line/relay_protocol.cpp,
//   courier_line/relay_registration.cpp, broker_span/mqtt_client.cpp (its session loop, back-off
//   and the age of held publishes), broker_span/board_forward.cpp (a log line's elapsed time),
//   store/database_sql.cpp (SQLite's busy wait), gateway_lease/discovery.cpp (the SSDP answers'
//   wait), echo_desk/echo_desk.cpp (a stream writer's stall grace): steady_clock: a thread's own
//   wait on a socket, a device or a library, bounded in real time.
// - platform/net/record_slots.h: steady_clock: the order of a server's stream connections by
//   their last complete record (only the order counts, never a length of time).
// - platform/meshlink/board_client.cpp: std::time: a packet's receive time when the board gives
//   none (a stamp the board's own packets carry in real time); its air-utilisation report is
//   stamped on steady_clock, and air_carrier/duty_cycle.cpp ages that report on the same clock.
// - near_scout/near_scout.cpp: steady_clock: at most one read of the interfaces per real second
//   for datagrams from unknown interfaces, a bound of work per outside input.
// - platform/bus/bus.cpp: steady_clock: the bound of standard-error lines per real minute.
// - core/config.cpp (std::time): a damaged settings file's name and the build's version date;
//   core/locale_manager.cpp (std::time, only when no date is given); core/settings_rules.h
//   (the defaults of `now`; the program passes its own): real dates shown or written to disk.
// - echo_desk/air_share.h: steady_clock as the default of `now` (the hub passes its clock's).
//
// What reads the wall clock of the program's clock, and why: each read stamps what travels or
// is stored, or what is shown; none times a wait. Stamps that travel: presence signatures and
// their age check (store/crypto_utils.cpp, app/shell/beacons.cpp, announce.cpp), census reports
// and their age (census_rumor/), the census summary's `t`, an advert's expiry, the offers' time
// bound (app/shell/sync_bridge.cpp), a message's time stamp (app/ui/compose.cpp,
// area_list_screen.cpp). Stamps stored: the store's expiry, push marks and acknowledgements
// (store/), the network status's `updated_at`, the log's file names and rotation
// (core/logging.cpp), a radio rest kept across a restart. Shown: the header clock, the
// neighbour table's "last seen", the census line's age, the advert rotation, the radio's rest
// "until". A wall time that comes from outside and sets an age (a board's lastHeard, a census's
// `t`) is turned into a monotonic time once, when it arrives (app/device/registry.cpp,
// versions.cpp); the ages of the neighbour registry, the internet-peer registry and the push
// de-duplication run on now().
//
// A wait is "until ready() holds or the monotonic clock reaches a deadline". `ready` is polled
// at least every `poll` seconds of real waiting and again at every notify(); it runs on the
// waiting thread, outside the clock's own lock, so it may take other locks. Once it answered
// true it is not called again (it may have taken something, for example a lock).
//
// Thread-safety: every member may be called from any thread. A clock is shared by every
// thread of its owner, including threads that may outlive the owner (hence shared ownership).
#include <functional>
#include <memory>

namespace vesk::clock {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic seconds (an arbitrary origin).
    virtual double now() const = 0;
    // Wall-clock seconds since the Unix epoch.
    virtual double wall() const = 0;
    // True when ready() held before the deadline (checked before the deadline, so a ready
    // condition at the deadline wins).
    virtual bool wait_until(double deadline, double poll, const std::function<bool()>& ready) = 0;
    // Wakes the waits of this clock so that they look at their condition again.
    virtual void notify() = 0;
    // The program's time scale: the factor (above 0, at most 1) by which the radio road's waits
    // are shortened, for simulated boards whose air time is scaled alike (TK_VESK_TIME_SCALE,
    // read once by the system clock); 1 for real time. The clock's own seconds are never scaled:
    // whoever makes a radio wait multiplies its constant by this factor, once.
    virtual double time_scale() const { return 1.0; }

    bool wait_for(double seconds, double poll, const std::function<bool()>& ready) {
        return wait_until(now() + seconds, poll, ready);
    }
    // Waits `seconds` unconditionally (woken early only to be sent back to sleep).
    void sleep_for(double seconds) {
        wait_for(seconds, seconds, [] { return false; });
    }
};

// The process's steady and system clocks (one shared instance), with the program's time scale.
std::shared_ptr<Clock> system_clock();

// The factor TK_VESK_TIME_SCALE names: 1 when unset or not a number in (0, 1]. The system
// clock's time_scale() (read once per process); exposed so that the parse can be tested.
double time_scale_of(const char* text);

// A clock whose time a test sets. Waits do not sleep for real longer than `poll`: each poll
// looks at the set time again, so a test that advances the time ends a wait at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double monotonic = 1000.0, double wall = 1.7e9, double time_scale = 1.0);
    double now() const override;
    double wall() const override;
    bool wait_until(double deadline, double poll, const std::function<bool()>& ready) override;
    void notify() override;
    double time_scale() const override;

    void set(double monotonic);
    void set_wall(double wall);
    // Moves both clocks on by `seconds` and wakes every wait.
    void advance(double seconds);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vesk::clock
