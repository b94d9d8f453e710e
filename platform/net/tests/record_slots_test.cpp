// The table of served connections by last record: who makes room for a newcomer.
#include <gtest/gtest.h>

#include <memory>

#include "platform/net/record_slots.h"

namespace vesk::net {
namespace {

struct Member : RecordSlots<Member>::Place {
    explicit Member(int n) : id(n) {}
    int id;
};
using Ptr = std::shared_ptr<Member>;

TEST(RecordSlots, TheMemberWhoseLastRecordLiesFurthestBackMakesRoom) {
    RecordSlots<Member> slots;
    auto a = std::make_shared<Member>(1), b = std::make_shared<Member>(2), c = std::make_shared<Member>(3);
    Ptr out;
    ASSERT_TRUE(slots.admit(a, 2, out));
    EXPECT_FALSE(out);
    ASSERT_TRUE(slots.admit(b, 2, out));
    EXPECT_FALSE(out);
    slots.refresh(a);  // a spoke after b came: b is now the quiet one
    ASSERT_TRUE(slots.admit(c, 2, out));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->id, 2);
    EXPECT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots.displaced(), 1u);
    slots.refresh(b);  // a displaced member neither comes back nor counts
    slots.leave(b);
    EXPECT_EQ(slots.size(), 2u);
    auto d = std::make_shared<Member>(4);
    ASSERT_TRUE(slots.admit(d, 2, out));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->id, 1);  // a's record came before c was admitted
    slots.leave(c);
    slots.leave(d);
    EXPECT_EQ(slots.size(), 0u);
    ASSERT_TRUE(slots.admit(a, 2, out));  // a member that left may be admitted again
    EXPECT_FALSE(out);
}

TEST(RecordSlots, NoPlaceAtAllAdmitsNothing) {
    RecordSlots<Member> slots;
    auto a = std::make_shared<Member>(1);
    Ptr out;
    EXPECT_FALSE(slots.admit(a, 0, out));
    EXPECT_FALSE(out);
    EXPECT_EQ(slots.size(), 0u);
    slots.leave(a);  // never admitted: nothing happens
}

}  // namespace
}  // namespace vesk::net
