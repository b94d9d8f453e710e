/*
 * Keeps a local copy of a board's node number, channel slots, configuration and admin session key,
 * and sends admin messages through the installed sender. Answers come back later through
 * noteAdminMessage, which stores the key and collects slots. A channel read is a chain:
 * requestChannels asks for slot 0, and each accepted answer triggers the request for the next. One
 * non-recursive mutex guards the state, so it must be released before calling another method that
 * locks.
 */
#include <algorithm>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "platform/meshlink/link.h"
#include "platform/meshlink/log.h"
#include "platform/meshlink/mesh_interface.h"

namespace vesk::meshlink {
namespace {

// Copies the set section of a oneof-style message (Config, ModuleConfig) into the field of
// the same name of the aggregate (LocalConfig, LocalModuleConfig).
void copy_section(const google::protobuf::Message& src, google::protobuf::Message& dst) {
    const auto* sd = src.GetDescriptor();
    const auto* sr = src.GetReflection();
    const auto* dd = dst.GetDescriptor();
    const auto* dr = dst.GetReflection();
    for (int i = 0; i < sd->field_count(); ++i) {
        const auto* f = sd->field(i);
        if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) continue;
        if (!sr->HasField(src, f)) continue;
        const auto* target = dd->FindFieldByName(f->name());
        // A section that the aggregate lacks, or holds with another type, is skipped; CopyFrom
        // between different message types is a fatal error.
        if (target == nullptr || target->message_type() != f->message_type()) continue;
        // CopyFrom clears the target first, so this section is replaced whole while the other
        // sections of dst keep their values.
        dr->MutableMessage(&dst, target)->CopyFrom(sr->GetMessage(src, f));
    }
}

}  // namespace

std::uint32_t LocalNode::nodeNum() const {
    std::lock_guard lock(mutex_);
    return node_num_;
}

std::optional<std::vector<meshtastic::Channel>> LocalNode::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

std::optional<meshtastic::Channel> LocalNode::getChannelByChannelIndex(int index) const {
    std::lock_guard lock(mutex_);
    if (!channels_) return std::nullopt;
    // Matches the slot's own index, not its position, because setChannel can build a list with
    // gaps.
    for (const auto& c : *channels_)
        if (c.index() == index) return c;
    return std::nullopt;
}

std::optional<meshtastic::Channel> LocalNode::getDisabledChannel() const {
    std::lock_guard lock(mutex_);
    // Also nothing while the channels are unknown, so an empty result alone does not prove that
    // every slot is taken.
    if (!channels_) return std::nullopt;
    for (const auto& c : *channels_)
        if (c.role() == meshtastic::Channel::DISABLED) return c;
    return std::nullopt;
}

meshtastic::LocalConfig LocalNode::localConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

meshtastic::LocalModuleConfig LocalNode::moduleConfig() const {
    std::lock_guard lock(mutex_);
    return module_config_;
}

std::optional<Bytes> LocalNode::adminSessionPassKey() const {
    std::lock_guard lock(mutex_);
    return session_key_;
}

void LocalNode::setChannel(const meshtastic::Channel& channel) {
    if (channel.index() < 0 || channel.index() >= kMaxChannels) throw std::out_of_range("channel index outside 0..7");
    std::lock_guard lock(mutex_);
    if (!channels_) channels_.emplace();
    auto it = std::find_if(channels_->begin(), channels_->end(),
                           [&](const meshtastic::Channel& c) { return c.index() == channel.index(); });
    // A known slot is overwritten in place; a new one is added and the list sorted again, which
    // keeps the index order getDisabledChannel relies on.
    if (it != channels_->end()) {
        *it = channel;
    } else {
        channels_->push_back(channel);
        std::sort(channels_->begin(), channels_->end(),
                  [](const auto& a, const auto& b) { return a.index() < b.index(); });
    }
}

void LocalNode::writeChannel(int index) {
    auto ch = getChannelByChannelIndex(index);
    if (!ch) throw std::out_of_range("no channel slot " + std::to_string(index));
    meshtastic::AdminMessage m;
    *m.mutable_set_channel() = *ch;
    send_admin(std::move(m), nullptr);
}

void LocalNode::requestChannels() {
    std::uint64_t round;
    {
        std::lock_guard lock(mutex_);
        channels_.reset();
        partial_.clear();
        // The new round number makes a follow-up of an earlier request stop in request_channel.
        round = ++request_round_;
    }
    request_channel(0, round);
}

void LocalNode::request_channel(int index, std::uint64_t round) {
    {
        std::lock_guard lock(mutex_);
        // noteAdminMessage unlocks before it calls here, so requestChannels may have started over
        // in between; the old round then sends nothing.
        if (round != request_round_) return;
    }
    meshtastic::AdminMessage m;
    m.set_get_channel_request(static_cast<std::uint32_t>(index + 1));  // the board counts from 1
    send_admin(std::move(m), nullptr);
}

void LocalNode::requestSessionKey() {
    meshtastic::AdminMessage m;
    m.set_get_config_request(meshtastic::AdminMessage::SESSIONKEY_CONFIG);
    send_admin(std::move(m), nullptr);
}

void LocalNode::send_admin(meshtastic::AdminMessage message, ResponseHandler on_response) {
    AdminSender sender;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock but called after it, so a sender that blocks or calls back into
        // this object does not hold up mutex_.
        sender = sender_;
        if (session_key_) message.set_session_passkey(std::string(session_key_->begin(), session_key_->end()));
    }
    if (!sender) throw LinkError("no board link for admin messages");
    sender(message, std::move(on_response));
}

void LocalNode::noteAdminMessage(const meshtastic::AdminMessage& message) {
    int next = -1;
    std::uint64_t round = 0;
    {
        std::lock_guard lock(mutex_);
        if (!message.session_passkey().empty())
            session_key_ = Bytes(message.session_passkey().begin(), message.session_passkey().end());
        if (message.has_get_channel_response() && !channels_) {
            const auto& ch = message.get_channel_response();
            // Only the next expected slot counts: with slots 0 to 2 held, index 3 is taken and 4
            // requested, while a repeated 2 or an early 5 is dropped. The eighth slot publishes
            // the list.
            if (ch.index() == static_cast<int>(partial_.size())) {
                partial_.push_back(ch);
                if (partial_.size() == kMaxChannels) {
                    channels_ = std::move(partial_);
                    partial_.clear();
                } else {
                    next = static_cast<int>(partial_.size());
                    round = request_round_;
                }
            }
        }
    }
    if (next >= 0) {
        // A failed send is logged and not thrown at whoever delivered the answer; the chain stops
        // there and channels() stays absent.
        try {
            request_channel(next, round);
        } catch (const std::exception& e) {
            log(LogLevel::warning, std::string("channel request failed: ") + e.what());
        }
    }
}

void LocalNode::setNodeNum(std::uint32_t num) {
    std::lock_guard lock(mutex_);
    node_num_ = num;
}

void LocalNode::setChannels(std::optional<std::vector<meshtastic::Channel>> channels) {
    // Sorting needs no lock, as the argument belongs to this call; nullopt marks the channels as
    // unknown.
    if (channels)
        std::sort(channels->begin(), channels->end(),
                  [](const auto& a, const auto& b) { return a.index() < b.index(); });
    std::lock_guard lock(mutex_);
    channels_ = std::move(channels);
}

void LocalNode::applyConfig(const meshtastic::Config& config) {
    std::lock_guard lock(mutex_);
    copy_section(config, config_);
}

void LocalNode::applyModuleConfig(const meshtastic::ModuleConfig& config) {
    std::lock_guard lock(mutex_);
    copy_section(config, module_config_);
}

// Replaces every section, unlike applyConfig, which touches only those set in its argument.
void LocalNode::setLocalConfig(const meshtastic::LocalConfig& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

void LocalNode::setModuleConfig(const meshtastic::LocalModuleConfig& config) {
    std::lock_guard lock(mutex_);
    module_config_ = config;
}

}  // namespace vesk::meshlink
