// A connected byte stream as the stream exchange sees it: a direct TCP connection
// or a socket that the relay has paired with a hub, both a net::Stream.
//
// Every blocking call waits at most the stream's time-out. One thread uses a stream
// at a time; the stream closes itself when destroyed.
#pragma once

#include <string>

#include "platform/net/stream.h"

namespace vesk::nexus_caller {

// A connect, send or receive that did not finish within the stream's time-out.
using StreamTimeout = net::Timeout;
// The peer actively refused the connection.
using ConnectionRefused = net::Refused;

using StreamPtr = net::StreamPtr;

// A TCP connection to host:port (each address the name resolves to in turn), the
// connect bounded by `timeout`, which then bounds every send and receive.
// ConnectionRefused when every address refused; StreamTimeout ("connect timed out")
// when the last attempt timed out; std::runtime_error for every other failure
// ("name resolution failed: ...", "port out of range: N", "connect: ...").
// Close-on-exec; sends raise no SIGPIPE.
StreamPtr connect_tcp(const std::string& host, int port, double timeout);

}  // namespace vesk::nexus_caller
