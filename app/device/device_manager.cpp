// The device manager ties the board link and the node registry together: the registry listens to
// the link and reads its identity; a reconnect makes the registry forget the old link's nodes.

#include "app/device/device_manager.h"

namespace vesk::device {

DeviceManager::DeviceManager(ordered_json config, DeviceOptions options)
    : link_(std::make_unique<BoardLink>(std::move(config), options)),
      registry_(std::make_unique<NodeRegistry>(*link_, options)) {
    link_->attach_listener(registry_.get());
    link_->connect();
}

DeviceManager::~DeviceManager() {
    // No handler of the link reaches the registry after this; the registry (and its store
    // worker) goes before the link whose identity it reads.
    link_->close();
    link_->detach_listener();
    registry_.reset();
}

bool DeviceManager::reconnect() {
    link_->close();
    registry_->forget_link();
    return link_->reconnect_board();
}

}  // namespace vesk::device
