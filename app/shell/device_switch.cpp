// Replacing the device link after start-up: the set-up wizard's new board and the rescan.
#include <cassert>
#include <exception>
#include <utility>

#include "core/locale_manager.h"
#include "app/shell/app.h"
#include "app/shell/app_log.h"

namespace vesk::shell {

void MeshtasticVeskApp::replace_device(ordered_json settings,
                                       std::function<void(std::shared_ptr<const device::DeviceView>)> done) {
    assert(ui_.on_ui_thread());
    const std::uint64_t generation = ++replace_generation_;
    // Nothing may use the old board once its link closes: its services stop first, here, on
    // the thread that owns them.
    _stop_device_services();
    auto old = device_mgr();
    workers_.run("device-reconnect", true,
                 [this, settings = std::move(settings), old, generation, done = std::move(done)](std::stop_token) {
                     if (old) {
                         try {
                             old->close();
                         } catch (const std::exception& e) {
                             applog()->warn("{}", tr("log_device_service_stop_failed", {{"error", e.what()}}));
                         }
                     }
                     // Connecting the board blocks: it is built here, never on the UI thread.
                     auto fresh = make_device(settings);
                     const bool posted = ui_.post([this, fresh, generation, done] {
                         if (generation != replace_generation_) {
                             // A later replacement is under way; this link is never used.
                             workers_.run("device-close", false, [fresh](std::stop_token) { fresh->close(); });
                             return;
                         }
                         set_device_mgr(fresh);
                         _start_all_services();
                         if (done) done(fresh);
                     });
                     if (!posted) fresh->close();
                 });
}

bool MeshtasticVeskApp::rescan_device(const std::string& reason,
                                      std::function<void(bool found, const std::optional<std::string>& reason)> done) {
    assert(ui_.on_ui_thread());
    if (!net_ || net_->stopped()) return false;
    // The rescan closes the board under the services: they stop first and start again,
    // against whatever link the rescan leaves, once it has ended.
    _stop_device_services();
    const bool queued = net_->submit(RescanDevice{
        .reason = reason, .on_done = [this, done = std::move(done)](bool found, const std::optional<std::string>& why) {
            _start_all_services();
            if (done) done(found, why);
        }});
    if (!queued) _start_all_services();
    return queued;
}

}  // namespace vesk::shell
