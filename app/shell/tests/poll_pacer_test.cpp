// The timed poll's interval: doubling while timed polls bring nothing, back to the first at
// once on mail or on any poll the timer did not start; a failed poll, and one that learnt of
// mail it could not fetch yet, leave it as it was.
#include <gtest/gtest.h>

#include <vector>

#include "app/shell/poll_pacer.h"

namespace vesk::shell {
namespace {

using nlohmann::ordered_json;

TEST(PollPacer, TheIntervalDoublesWhileTimedPollsBringNothing) {
    struct Step {
        const char* what;
        bool timed;  // the timer started the poll (else: the user, an announcement, a new hub)
        ordered_json result;
        double next;  // the interval to the next timed poll
    };
    const ordered_json none = {{"pulled", 0}, {"pushed", 0}, {"expected", 0}};
    const std::vector<Step> steps = {
        {"timed, nothing", true, none, 120},
        {"timed, nothing", true, none, 240},
        {"timed, nothing", true, none, 480},
        {"timed, nothing", true, none, 600},
        {"timed, nothing: ten minutes at most", true, none, 600},
        {"timed, mail pulled", true, {{"pulled", 2}}, 60},
        {"timed, nothing", true, none, 120},
        {"timed, nothing", true, none, 240},
        {"timed, mail pushed", true, {{"pulled", 0}, {"pushed", 1}}, 60},
        {"timed, nothing", true, none, 120},
        {"the user's poll, nothing", false, none, 60},
        // A poll that failed (a full disk, no board) keeps the interval: the poll after the
        // fault is mended comes as soon as it would have before the fault.
        {"timed, a failed poll", true, {{"error", "no board"}}, 60},
        {"timed, nothing", true, none, 120},
        {"timed, failed again and again", true, {{"error", "the disk is full"}, {"pulled", 0}}, 120},
        {"timed, failed again and again", true, {{"error", "the disk is full"}, {"pulled", 0}}, 120},
        {"timed, no answer at all", true, ordered_json(), 240},
        // Mail offered that could not be fetched yet (the hub deferred its data answers):
        // the interval is kept, and the part of it that came brings it back to the first.
        {"timed, mail offered, none fetched", true, {{"pulled", 0}, {"pushed", 0}, {"expected", 3}}, 240},
        {"timed, mail offered, none fetched again", true, {{"pulled", 0}, {"expected", 3}}, 240},
        {"timed, part of it fetched", true, {{"pulled", 1}, {"expected", 3}}, 60},
        {"timed, nothing", true, none, 120},
        {"timed, mail offered, no pulled count", true, {{"expected", 2}}, 120},
        {"timed, everything offered fetched, then nothing", true, {{"pulled", 0}, {"expected", 0}}, 240},
        {"timed, an expected count that is no number", true, {{"pulled", 0}, {"expected", "3"}}, 480},
    };
    PollPacer pacer(60, 600);
    EXPECT_EQ(pacer.interval(), 60);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.timed) pacer.wake();
        EXPECT_EQ(pacer.after_poll(s.result, s.timed), s.next);
        EXPECT_EQ(pacer.interval(), s.next);
    }
}

}  // namespace
}  // namespace vesk::shell
