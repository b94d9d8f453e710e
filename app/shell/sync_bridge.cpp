#include "app/shell/sync_bridge.h"

#include <atomic>

#include "app/core/locale_manager.h"
#include "app/core/logging.h"
#include "app/device/device_manager.h"

namespace vesk::shell {

namespace {

auto log() { return logging::get_logger("network_service"); }

void say_unavailable_once() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log()->warn("{}", locale::LocaleManager::tr("log_net_sync_not_built"));
}

}  // namespace

bool sync_available() { return false; }

ordered_json run_mail_poll(const IntentContext&, const std::shared_ptr<device::DeviceManager>&, const ProgressFn&) {
    say_unavailable_once();
    return {{"pulled", 0}, {"expected", 0}};
}

int run_internet_pass(const IntentContext&, const std::shared_ptr<device::DeviceManager>&) {
    say_unavailable_once();
    return 0;
}

ordered_json run_sync_area(const IntentContext&, const std::shared_ptr<device::DeviceManager>&, const std::string&) {
    say_unavailable_once();
    return {{"pulled", 0}};
}

}  // namespace vesk::shell
