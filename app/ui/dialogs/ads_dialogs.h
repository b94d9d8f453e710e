// The advertisement banner and its two dialogs.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/dialogs/ads_logic.h"
#include "app/ui/dialogs/base_modal.h"
#include "platform/clock/clock.h"

namespace vesk::modals {

// A one-line banner ("ad-banner"): re-reads the store every 15 s (and on
// reload_ads), checks every second whether the rotation slot shows another
// text, and takes no room while it has no text. A click opens AdsInfoModal.
class AdBanner : public tui::Static {
public:
    explicit AdBanner(std::optional<std::string> area = std::nullopt, AdSource source = {});
    std::string_view type_name() const override { return "AdBanner"; }
    void on_mount() override;
    void reload_ads();
    // The rotation check (the 1 s timer calls it).
    void tick();
    bool on_click(int x, int y) override;
    const std::optional<std::string>& shown() const { return shown_; }
    const AdTexts& texts() const { return texts_; }
    // Its wall time picks the rotation slot.
    std::shared_ptr<clock::Clock> clock = clock::system_clock();

private:
    void draw_text(const std::string& text);
    std::optional<std::string> area_;
    AdSource source_;
    AdTexts texts_;
    std::optional<std::string> shown_;
};

class AdsInfoModal : public BaseModal<NoResult> {
public:
    // `own_pubkey`: this installation's key (default: the governance library's).
    explicit AdsInfoModal(std::function<std::string()> own_pubkey = {});
    void compose() override;
    void on_mount() override;
    void copy_key();
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

class AdsModal : public BaseModal<NoResult> {
public:
    explicit AdsModal(PublishGovernance publish, AdSource source = {},
                      std::function<std::string(const std::string&)> exempt_hash = {});
    void compose() override;
    void on_mount() override;
    void refill();
    void publish_ad();
    void withdraw();
    void exempt();
    void restore();

private:
    void show(const AdsOutcome& r);
    AdSource source_;
    AdsActions actions_;
    std::vector<database::AdRecord> ads_;
    std::vector<database::AdExemption> exemptions_;
};

}  // namespace vesk::modals
