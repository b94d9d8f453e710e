#pragma once
// The mail poll's road into the subscription sync, with the arguments the network service
// gathers from the device link and the settings. Kept apart so that the service and its
// runner build whether or not the subscription sync is part of the build.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/network_service.h"
#include "nexus_caller/nexus_caller.h"

namespace vesk::shell {

using ProgressFn = std::function<void(int, int, const std::string&, int, int)>;

nexus_caller::CallerOptions caller_options(const std::shared_ptr<device::DeviceManager>& dev,
                                           const std::shared_ptr<CancelEvent>& cancel);
std::vector<nexus_caller::TcpTarget> internet_targets(device::DeviceManager& dev);

// One mail poll: every area of the store and NETMAIL with the hubs the node reaches.
ordered_json run_mail_poll(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                           const ProgressFn& on_progress);
// The internet peers' pass of InternetSync over TCP; the number of messages pulled.
int run_internet_pass(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev);
// One area (or "NETMAIL"); the result with "pulled".
ordered_json run_sync_area(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                           const std::string& area_name);

// Whether the subscription sync is part of this build.
bool sync_available();

}  // namespace vesk::shell
