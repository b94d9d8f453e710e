/*
 * Builds the callback that announces a stored post and then queues it for sending, looking up the
 * network service at each call.
 */
#include "app/shell/hand_on.h"

#include "app/shell/network_service.h"
#include "app/shell/ui_host.h"

namespace vesk::shell {

ledger::Announce hand_on_posted(ScreenShell* shell) {
    return [shell](const models::Message& wire) {
        if (shell == nullptr) return;
        shell->announce_new_mail(wire.area_name);
        if (auto* net = shell->net()) net->submit(SendMessage{.wire_msg = wire});
    };
}

}  // namespace vesk::shell
