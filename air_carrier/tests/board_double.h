// An in-process board for tests of the carrier's board edge: records every send call, and can
// fail, hang or hand each call to a hook that plays the board's routing answers. It is not the
// board client's own type, so the carrier calls it on the caller's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/meshlink/mesh_interface.h"

namespace vesk::test {

class BoardDouble : public vesk::meshlink::MeshInterface {
public:
    struct Call {
        vesk::meshlink::Bytes data;
        vesk::meshlink::SendDataOptions args;
        std::thread::id thread;
    };

    meshtastic::MeshPacket sendData(const vesk::meshlink::Bytes& data,
                                    const vesk::meshlink::SendDataOptions& args) override {
        std::function<void(const Call&)> hook;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(Call{data, args, std::this_thread::get_id()});
            hook = on_send;
        }
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !hang; });
        }
        if (!fail_with.empty()) throw std::runtime_error(fail_with);
        if (hook) hook(Call{data, args, std::this_thread::get_id()});
        return {};
    }
    void sendMqttClientProxyMessage(const std::string&, const vesk::meshlink::Bytes&) override {}
    vesk::meshlink::LocalNode& localNode() override {
        if (channels_fail) throw std::runtime_error("local node not ready");
        return local_;
    }
    std::map<std::uint32_t, vesk::meshlink::Json> nodesByNum() const override { return {}; }
    std::map<std::string, vesk::meshlink::Json> nodes() const override { return {}; }
    std::optional<vesk::meshlink::Json> getMyNodeInfo() const override { return std::nullopt; }
    void close() override {}

    // Sets the board's channel slots: (index, name, key).
    void set_channels(const std::vector<std::tuple<int, std::string, std::vector<std::uint8_t>>>& slots) {
        std::vector<meshtastic::Channel> list;
        for (const auto& [index, name, psk] : slots) {
            meshtastic::Channel ch;
            ch.set_index(index);
            ch.mutable_settings()->set_name(name);
            ch.mutable_settings()->set_psk(std::string(psk.begin(), psk.end()));
            list.push_back(ch);
        }
        local_.setChannels(list);
    }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    void release_hang() {
        {
            std::lock_guard lock(mutex_);
            hang = false;
        }
        cv_.notify_all();
    }

    bool channels_fail = false;
    bool hang = false;
    std::string fail_with;
    std::function<void(const Call&)> on_send;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    vesk::meshlink::LocalNode local_;
};

}  // namespace vesk::test
