// What the composers write: the initial editor texts, the subject rules, the
// messages of a reply, a forward and a new message, and the candidates and
// filter of the contact search.
//
// Personal mail travels sealed whenever the store knows the recipient's
// encryption key: personal replies, new NETMAIL messages and forwards into
// NETMAIL alike (the ledger posts what is written here, and its wire form
// seals it). A personal reply to one's own message goes to the node that
// message was addressed to; without a node id to send to there is nothing to
// write, and the composer says so and stays open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/models.h"

namespace vesk::screens {

using models::Message;

// Whether `m` as it will travel (signed, and for personal mail sealed) fits one radio
// message frame at the radio packet size `mtu`: a larger one no hub takes in or gives out by
// radio, and it reaches only nodes with another road.
bool fits_radio_frame(const Message& m, int mtu);
// The radio packet size of the settings ("radio_mtu_bytes"; the default for a value the
// codec refuses).
int configured_radio_mtu();

// The sender of what a composer writes, read at sending time.
struct Sender {
    std::string name;     // own name ("Me" when the settings give none)
    std::string node_id;  // own node id of the current device link
    // The program's wall-clock seconds when it sends: the time stamp (tui::Application::wall in
    // the composers). 0 (not given): the system clock's, never the epoch.
    double wall = 0;
};

// "Re: " + subject unless it already begins with "Re:" (exact case).
std::string reply_subject(std::string_view subject);
// "Fwd: " + subject unless it already begins with "Fwd:".
std::string forward_subject(std::string_view subject);
// Initials of an author: first characters of its words, upper case; "AU"
// when there is none.
std::string quote_initials(std::string_view from_user);
// The quoted body ("XY> line" per line, then two line feeds), or "" for an
// empty body.
std::string quote_text(const Message& replied);
// "--- <lbl_forwarded_from> ---\n\n" + body.
std::string forward_text(const Message& source);

// The area a new message written from a message list goes to: the list's
// own area, or "NETMAIL" from any of the folders, which hold personal mail
// only (a message written under a folder's name would be listed nowhere).
std::string new_message_area(std::string_view list_area, bool is_virtual);

// A reply is personal when asked, when the composer's area is "NETMAIL" or
// when the replied message lives in "NETMAIL".
bool reply_is_personal(std::string_view area_name, const Message& replied, bool is_personal);

// A refusal to write: the localisation key of the error to show.
struct ComposeError {
    std::string key;
    bool operator==(const ComposeError&) const = default;
};

// The reply (not yet signed). A personal reply whose recipient is no node id
// gives "err_netmail_no_recipient".
std::variant<Message, ComposeError> build_reply(std::string_view area_name, const Message& replied, bool personal,
                                                std::string body, const Sender& from);
Message build_forward(std::string_view target_area, const Message& source, std::string body, const Sender& from);
// One new message to `to_node` ("*" in echo areas, a node id in "NETMAIL").
Message build_new(std::string_view area_name, std::string_view to_field, std::string_view subject_field,
                  std::string body, std::string_view to_node, const Sender& from);

// The recipient of a new NETMAIL message: the picked contact, else the To
// field as a node id in canonical form; the error key when there is none.
std::variant<std::string, ComposeError> netmail_recipient(const std::optional<std::string>& picked,
                                                          std::string_view to_field);

// What goes into a new NETMAIL message's `to_user` field in place of the To
// field: the To text when it is a name typed by the user. A contact picked
// in the search (the field still shows the pick's label "Name (node id)")
// gives the name alone; a pick without a name (the manual row, or a label
// made of `no_name_text`) and a To text that is itself a node id give ""
// (then the recipient node id is written, once).
std::string netmail_addressee(std::string_view to_field, std::string_view picked_label,
                              const std::optional<std::string>& picked_node, std::string_view no_name_text);

// Why an action failed, in the user's language: for the store, a full disk, a read-only store,
// an I/O error, a busy or a damaged store; otherwise (and for any other store fault) the error's
// own text.
std::string failure_reason(const std::exception& e);

// ---- contact search ------------------------------------------------------------

struct ContactCandidate {
    std::string node_id;
    std::string label;
    bool live = false;
    std::string search_words;
    bool operator==(const ContactCandidate&) const = default;
};

struct ContactSources {
    std::vector<database::Contact> address_book;     // search_contacts order
    std::vector<nlohmann::ordered_json> live_nodes;  // neighbour snapshot records
    std::vector<std::string> frequent;               // most frequent first
    std::optional<std::string> root_node_id;
    std::string own_node_id;
    std::string no_name_text;     // "opt_contact_no_name"
    std::string root_label_text;  // "contact_root_node"
};

std::vector<ContactCandidate> contact_candidates(const ContactSources& src);

struct ContactRows {
    std::vector<std::size_t> shown;        // indexes into the candidates
    std::optional<std::string> manual_id;  // the mask as canonical node id
};
ContactRows filter_contacts(const std::vector<ContactCandidate>& candidates, std::string_view input);

}  // namespace vesk::screens
