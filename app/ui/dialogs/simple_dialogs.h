// The small dialogs: help, log viewer, the three yes/no confirmations, area
// search and the tagline editor.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/dialogs/base_modal.h"
#include "app/ui/dialogs/simple_logic.h"

namespace vesk::modals {

// The keys of the screen it was opened on (`help_lines` of that screen), one
// line per action, the keys in a column of their own. Keys escape, enter, "?"
// and F1 close it; so does its button.
class HelpModal : public BaseModal<NoResult> {
public:
    explicit HelpModal(std::vector<HelpLine> lines);
    void compose() override;
    void on_mount() override;
    const std::vector<HelpLine>& lines() const { return lines_; }

private:
    std::vector<HelpLine> lines_;
};

// Shows the log ring and appends what enters it, once a second. The view keeps
// the last MAX_LINES lines however long it stays open.
class LogViewerModal : public BaseModal<NoResult> {
public:
    static constexpr std::size_t MAX_LINES = 2000;
    using Source = std::function<std::vector<std::string>()>;
    // `source`: the ring's snapshot (default: the process's log ring).
    explicit LogViewerModal(Source source = {});
    void compose() override;
    void on_mount() override;
    // One look at the ring (the 1 s timer calls it).
    void tick();

private:
    Source source_;
    LogFollower follower_;
    tui::LogView* view_ = nullptr;
};

// Yes gives true, No false, Esc nothing. Left and Right move between the
// buttons, as Tab and Shift+Tab do.
class ConfirmModal : public BaseModal<bool> {
public:
    explicit ConfirmModal(std::string prompt);
    void compose() override;
    void on_mount() override;
    const std::string& prompt() const { return prompt_; }

protected:
    // The dialog opens with No focused (Enter keeps what Yes would drop).
    void start_on_no() { start_on_no_ = true; }

private:
    std::string prompt_;
    bool start_on_no_ = false;
};

class ConfirmUnsubscribeModal : public ConfirmModal {
public:
    explicit ConfirmUnsubscribeModal(const std::string& area = {});
};

class ConfirmActionModal : public ConfirmModal {
public:
    explicit ConfirmActionModal(std::string prompt) : ConfirmModal(std::move(prompt)) {}
};

// It opens with No focused.
class ConfirmQuitModal : public ConfirmModal {
public:
    ConfirmQuitModal();
    // With a prompt of the caller's (the quit that would drop unsent text).
    explicit ConfirmQuitModal(std::string prompt) : ConfirmModal(std::move(prompt)) { start_on_no(); }
};

// Closing a composer that holds unsent text (Esc, F10): Yes drops the text.
// It opens with No focused, so Enter keeps the text. Not a quit dialog: the
// program-wide quit keys in it still ask their own question.
class ConfirmDiscardModal : public ConfirmModal {
public:
    ConfirmDiscardModal();
};

// Posting a text its author posted in the same area within the same minute: the copy would
// carry the same signature and read as not verified everywhere. Opens on No.
class ConfirmSameTextModal : public ConfirmModal {
public:
    explicit ConfirmSameTextModal(const std::string& area = {});
};

// Gives the key of the highlighted candidate, or nothing.
class AreaSearchModal : public BaseModal<std::string> {
public:
    explicit AreaSearchModal(std::vector<SearchCandidate> candidates);
    void compose() override;
    void on_mount() override;

private:
    void refilter();
    void confirm();
    std::vector<SearchCandidate> all_, shown_;
    tui::Input* input_ = nullptr;
    tui::ListView* list_ = nullptr;
};

// Every change is saved at once; closing saves nothing more.
class TaglinesModal : public BaseModal<NoResult> {
public:
    explicit TaglinesModal(std::unique_ptr<TaglineList> list = {});
    void compose() override;
    void on_mount() override;

private:
    void rebuild();
    void add();
    std::unique_ptr<TaglineList> list_;
    tui::ListView* view_ = nullptr;
    tui::Input* input_ = nullptr;
};

}  // namespace vesk::modals
