// Localisation: the current language and its texts, the installed
// languages, and the clock, date and hop-count formats of each language.
//
// Language files are "language/<code>.json" in the base directory, each one
// flat JSON object from key to text; "lang_name" holds the language's own
// name. Every text the system shows or logs is a key looked up with `tr`,
// whose named placeholders ("{node}") `tr` fills from `vars`.
//
// Thread-safety: `tr`, `current_language` and the formats may be called from
// any thread without a lock; `load_language` replaces the language and its
// texts as one value, so a concurrent lookup sees the old table or the new
// one, never a mixture.
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::locale {

using Vars = std::map<std::string, std::string>;

class LocaleManager {
public:
    LocaleManager() = delete;

    // (label, code) pairs, one per readable language file, ordered by file
    // name; the label is `lang_name` (else the code), a blank and "(code)".
    // [("English (en)", "en")] when there is none. Creates the directory.
    static std::vector<std::pair<std::string, std::string>> get_available_languages();
    static std::vector<std::pair<std::string, std::string>> get_available_languages(
        const std::filesystem::path& lang_dir);

    // Makes `code` current at once and loads its texts; a missing or damaged
    // file (or a code holding a path separator) leaves an empty table.
    static void load_language(std::string_view code);
    static void load_language(std::string_view code, const std::filesystem::path& lang_dir);
    // True when `code` is a plain code (no path separator) whose file exists
    // and holds a JSON object: what load_language would load texts from.
    static bool is_installed(std::string_view code);
    static bool is_installed(std::string_view code, const std::filesystem::path& lang_dir);
    // True when `code` may name a language file at all (not empty, no path
    // separator, no NUL).
    static bool is_plain_code(std::string_view code);

    // The key's text in the current language with `vars` filled in, or the
    // key itself, unchanged, when the language lacks it.
    static std::string tr(std::string_view key, const Vars& vars = {});
    // True when the current language has a text for the key.
    static bool has(std::string_view key);
    // The key's text in the current language, or `builtin` (English, with the
    // same placeholders) when the language lacks it: for reports that must be
    // readable even when no language file could be loaded.
    static std::string tr_or(std::string_view key, std::string_view builtin, const Vars& vars = {});

    // "en" until a language is loaded.
    static std::string current_language();

    // A stored time stamp as display text: "" for "", unparseable text as it
    // came; "%d.%m.%Y %H:%M" (ru), "YYYY年MM月DD日 HH:MM" (zh),
    // "%Y-%m-%d %H:%M" (all others).
    static std::string format_datetime(std::string_view value);
    static std::string format_datetime(const std::tm& value);
    // "1 прыжок" / "3 прыжка" / "5 прыжков" (ru), "2 跳" (zh), "1 hop" / "2 hops".
    static std::string format_hops(long long n);
};

// Fills "{name}" placeholders of `text` from `vars`; others stay as written.
std::string fill_placeholders(std::string_view text, const Vars& vars);

// Parses a stored time stamp as ISO 8601 (final "Z" or offset read but not
// applied), "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d %H:%M"; nothing when none fits.
std::optional<std::tm> parse_datetime(std::string_view text);

// Short weekday (Monday first) and month (January first) names of one language.
struct CalendarNames {
    std::string_view code;
    std::array<std::string_view, 7> weekdays;
    std::array<std::string_view, 12> months;
};
// The 20 languages of the tables, in table order (ru, en, de, ... zh).
const std::array<CalendarNames, 20>& calendar_tables();
// The row of a code, or nothing.
const CalendarNames* find_calendar(std::string_view code);

// Header clock: "Fri 21 Aug 26 14:05:09" (weekday, day, month, two-digit
// year, time). The language is the part of `lang` before "-" or "_", lower
// case; empty or unknown codes take the Russian rows. No `dt`: local now.
std::string format_tarvel_datetime(std::optional<std::tm> dt = std::nullopt, std::string_view lang = "ru");

// What a full screen needs to show its key bindings in the current
// language: each binding names its label by a localisation key.
struct LocalizedBinding {
    std::string key;        // the key that triggers it ("q", "f1")
    std::string action;     // the screen's action name
    std::string label_key;  // localisation key of the label ("btn_quit")
    std::string label;      // shown label, set by refresh_bindings_locale
    bool show = true;       // shown in the key bar
};
// Sets every binding's label to tr(label_key); bindings without a label key
// keep their label.
void refresh_bindings_locale(std::vector<LocalizedBinding>& bindings);

}  // namespace vesk::locale
