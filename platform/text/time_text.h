#pragma once
// Local calendar time as text: the one strftime call of the program (thread-safe: localtime_r).
#include <ctime>
#include <string>

namespace vesk::text {

// Local time of `t` in strftime format `format` ("%Y-%m-%d %H:%M"); empty when the text would
// pass 127 bytes.
std::string local_time_text(std::time_t t, const char* format);

}  // namespace vesk::text
