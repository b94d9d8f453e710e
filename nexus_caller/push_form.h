// The push form of a message: the ECHO_MSG payload a client sends a hub, whether it
// pushes one message on its own or as part of a subscription pass.
#pragma once

#include "nexus_caller/nexus_caller.h"
#include "store/models.h"

namespace vesk::nexus_caller {

// `msg` (in its wire form) as an ECHO_MSG payload: its fields, the area's name and the
// area's title as this store knows it (the name itself when the store has none).
Payload push_payload(const vesk::models::Message& msg);

}  // namespace vesk::nexus_caller
