// Names the calling thread (at most 15 characters are kept).
#pragma once

#include <pthread.h>

#include <string>

namespace vesk::courier_line {

inline void name_this_thread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace vesk::courier_line
