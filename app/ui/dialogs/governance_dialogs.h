// The governance dialogs: punishment, moderator key, the root's moderation
// dialog and the echo-request dialog; and the reader's moderation actions
// wired to these dialogs.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/dialogs/base_modal.h"
#include "app/ui/dialogs/governance_logic.h"

namespace vesk::modals {

// Gives {kind, days} or nothing; bad days keep it open with an error notice.
class PunishModal : public BaseModal<PunishChoice> {
public:
    PunishModal(std::string author, std::string area, database::AuthorStatus status);
    void compose() override;
    void on_mount() override;
    void choose(const std::string& kind);

private:
    std::string author_, area_;
    database::AuthorStatus status_;
};

// Gives a 64-digit lower-case hex key or nothing.
class ModeratorKeyModal : public BaseModal<std::string> {
public:
    ModeratorKeyModal(std::string area, std::vector<stewardry::ModeratorCandidate> candidates = {});
    void compose() override;
    void on_mount() override;
    void submit();

private:
    std::string area_;
    std::vector<stewardry::ModeratorCandidate> candidates_;
};

// The root's area governance; gives nothing.
class ModerationModal : public BaseModal<NoResult> {
public:
    ModerationModal(PublishGovernance publish, std::string own_node_id, ModerationStore store = {});
    void compose() override;
    void on_mount() override;
    void rebuild();
    const std::vector<ModerationRow>& rows() const { return rows_; }

private:
    std::optional<ModerationRow> highlighted() const;
    void set_status(const std::string& text, bool error);
    ModerationStore store_;
    std::string own_;
    ModerationActions actions_;
    std::vector<ModerationRow> rows_;
    tui::ListView* list_ = nullptr;
};

// The language an area request names when the settings name none.
inline constexpr const char* ECHO_REQUEST_LANGUAGE_DEFAULT = "ru";

// Gives {area, title, desc, lang} or nothing. `root_node_id` nothing: no
// root node has announced itself, sending is refused. `language` empty: the
// settings' language, else ECHO_REQUEST_LANGUAGE_DEFAULT.
class EchoRequestModal : public BaseModal<EchoRequestInput> {
public:
    explicit EchoRequestModal(std::optional<std::string> root_node_id, std::string language = {});
    void compose() override;
    void on_mount() override;
    void send();

private:
    std::optional<std::string> root_;
    std::string language_;
    bool uppercasing_ = false;
};

// Fills the asking hooks of a reader's moderation context with these
// dialogs pushed on `app`, and its notices with the application's.
void use_dialogs(ReaderModerationContext& ctx, tui::Application& app);

}  // namespace vesk::modals
