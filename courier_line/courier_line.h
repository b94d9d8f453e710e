// The relay connector: the client side of the relay control protocol, the
// one-shot operations, and the registration, reporter and watcher services.
#pragma once

#include "courier_line/relay_ops.h"
#include "courier_line/relay_protocol.h"
#include "courier_line/relay_registration.h"
#include "platform/net/socket.h"
#include "courier_line/relay_watcher.h"
