// The text of an exception for a log line or a reason shown: what() of a
// std::exception, "unknown error" for anything else. Any thread.
#pragma once

#include <exception>
#include <string>

namespace vesk::text {

// Of `error`; "unknown error" for a null pointer too.
std::string exception_text(const std::exception_ptr& error);

// Of the exception being handled (call it inside a catch block).
inline std::string current_exception_text() { return exception_text(std::current_exception()); }

}  // namespace vesk::text
