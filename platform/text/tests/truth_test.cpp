/*
 * Checks truth on each JSON kind with an empty or zero value beside one that counts as true.
 */
#include "platform/text/truth.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

using nlohmann::ordered_json;

TEST(Truth, PythonTruthOfEveryKind) {
    // What a value holds does not matter, only that it holds something: the texts "0" and "false",
    // a list of one false and a binary of one zero byte are all true.
    const struct {
        ordered_json value;
        bool truth;
    } cases[] = {
        {true, true},
        {false, false},
        {nullptr, false},
        {0, false},
        {1, true},
        {-1, true},
        {0u, false},
        {18446744073709551615ull, true},
        {0.0, false},
        {-0.0, false},
        {0.5, true},
        {"", false},
        {"0", true},
        {"false", true},
        {ordered_json::array(), false},
        {ordered_json::array({false}), true},
        {ordered_json::object(), false},
        {ordered_json{{"k", 0}}, true},
        {ordered_json::binary({}), false},
        {ordered_json::binary({0}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(truth(c.value), c.truth) << c.value.dump();
}

}  // namespace
}  // namespace vesk::text
