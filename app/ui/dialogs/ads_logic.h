// Advertisements, apart from the widgets: which ads a banner shows on which
// screen, the rotation slot, the banner line, and the checks and acts of the
// root's advertisement dialog. UI thread; the store is read through hooks
// that default to the message store and the governance library.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "app/ui/dialogs/governance_logic.h"
#include "app/ui/dialogs/styled_text.h"

namespace vesk::modals {

inline constexpr double AD_ROTATE_SEC = 10.0;
inline constexpr double AD_RELOAD_SEC = 15.0;

struct AdSource {
    std::function<std::string()> own_pubkey;
    std::function<bool(const std::string& pubkey)> is_exempt;
    std::function<std::vector<database::AdRecord>()> active_ads;
    std::function<std::vector<database::AdExemption>()> exemptions;
    static AdSource defaults();
};

struct AdTexts {
    std::vector<std::string> globals;
    std::vector<std::string> locals;
    bool empty() const { return globals.empty() && locals.empty(); }
};

// The texts a banner of the screen of `area` (none: the area list) shows:
// nothing for an exempt installation or on any failure.
AdTexts choose_ads(const std::optional<std::string>& area, const AdSource& source);

std::int64_t rotation_slot(double unix_now);
// The text of the slot, or nothing.
std::optional<std::string> slot_text(const AdTexts& texts, std::int64_t slot);
// Cells left for the text: max(20, width (80 while 0) - label characters - 8).
int banner_text_width(int widget_cells, std::string_view label);
StyledText banner_line(const std::string& label, const std::string& text, int widget_cells);

// ---- the advertisement dialog ------------------------------------------------

// Runs of white space become one blank, ends trimmed.
std::string normalize_ad_text(std::string_view text);
// The targets of a kind: "global" gives "*"; otherwise upper case, ";" and
// blanks read as ",", empty and repeated pieces dropped; each of the kind and
// of the target form. Nothing when there is none or one is wrong.
std::optional<std::vector<std::string>> parse_ad_targets(std::string_view kind, std::string_view input);

StyledText ad_row(const database::AdRecord& ad);
std::string exemption_row(const database::AdExemption& ex);

struct AdsOutcome {
    bool ok = false;
    std::string status;  // shown in the status line (in red when !ok); may be empty
};

// The dialog's buttons. `exempt_hash` defaults to the governance library's.
class AdsActions {
public:
    explicit AdsActions(PublishGovernance publish, std::function<std::string(const std::string&)> exempt_hash = {});
    AdsOutcome publish_ad(std::string_view kind, std::string_view targets, std::string_view text,
                          std::string_view days);
    // Withdrawing and restoring report nothing when refused.
    AdsOutcome withdraw(const std::optional<database::AdRecord>& ad);
    AdsOutcome exempt(std::string_view key, std::string_view days);
    AdsOutcome restore(const std::optional<database::AdExemption>& ex);

private:
    PublishGovernance publish_;
    std::function<std::string(const std::string&)> hash_;
};

}  // namespace vesk::modals
