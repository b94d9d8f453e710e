/*
 * Checks that a standard exception gives its what() text, while a thrown int and a null pointer
 * both give "unknown error".
 */
#include "platform/text/exception_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vesk::text {
namespace {

TEST(ExceptionText, WhatOrUnknown) {
    EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
    EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(exception_text(nullptr), "unknown error");
    try {
        throw std::invalid_argument("bad key");
    } catch (...) {
        // Called inside the handler, because a current exception exists only while one is being
        // handled.
        EXPECT_EQ(current_exception_text(), "bad key");
    }
}

}  // namespace
}  // namespace vesk::text
