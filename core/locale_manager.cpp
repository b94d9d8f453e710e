/*
 * Translates texts by key from one JSON file per language and formats dates and hop counts for the
 * language in use. load_language builds a whole table and swaps it into one process-wide atomic
 * pointer; each lookup works on its own snapshot, so a switch from another thread cannot pull the
 * texts away under it. Before the first load the table is empty and tr answers the key itself.
 * Date texts pass through an ISO parser and then a looser one, both built on Scanner. The long
 * date form takes its names from built-in calendar tables, not from the language files.
 */
#include "core/locale_manager.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/file_util.h"
#include "core/paths.h"
#include "platform/text/ascii.h"

namespace vesk::locale {

namespace fs = std::filesystem;

namespace {

using Texts = std::unordered_map<std::string, std::string>;

// One loaded language, never changed once it is published. Code and texts sit in the same object
// so that a single pointer swap replaces both together.
struct Table {
    std::string language = "en";
    std::shared_ptr<const Texts> texts = std::make_shared<const Texts>();
};

// Holds the table in use. Readers load a shared_ptr and keep their table alive through it, so a
// later store cannot free texts that are still being read.
std::atomic<std::shared_ptr<const Table>>& current_table() {
    // Never destroyed: detached service threads may still log while the process exits.
    static auto* table = new std::atomic<std::shared_ptr<const Table>>(std::make_shared<const Table>());
    return *table;
}

// One language file as it was last parsed: its text values by key, and the
// file's content they came from.
struct ParsedFile {
    // Kept whole and compared byte for byte, so an edit counts even when the file's size or time
    // stamp stays the same.
    std::string source;
    std::shared_ptr<const Texts> texts;
};

// The texts of a language file: every key whose value is text. Nothing for a
// file that cannot be read or holds no JSON object. A file is read at every
// call, so a changed file takes effect at once, but it is parsed again only
// when its content differs from the last parse: start-up lists the languages
// and loads one of them several times over, and parsing is what costs.
std::shared_ptr<const Texts> read_language_file(const fs::path& file) {
    static std::mutex mu;  // guards `parsed`
    static std::unordered_map<std::string, std::shared_ptr<const ParsedFile>> parsed;
    std::optional<std::string> text = core_detail::read_file(file);
    if (!text) return nullptr;
    const std::string key = file.string();
    {
        // The lock covers only the map access; reading and parsing happen outside it. Two threads
        // that miss at once may both parse the file, and the later entry stays in the map while
        // each caller still gets valid texts.
        std::lock_guard lock(mu);
        auto it = parsed.find(key);
        if (it != parsed.end() && it->second->source == *text) return it->second->texts;
    }
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // A file that fails here is not remembered, so it is parsed again at each call. An earlier
    // good entry stays in the map and serves again if the old content comes back.
    if (j.is_discarded() || !j.is_object()) return nullptr;
    auto texts = std::make_shared<Texts>();
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Values that are not text are passed over without failing the file, so a nested object or
        // a number under a key reads as a missing key.
        if (it.value().is_string()) texts->emplace(it.key(), it.value().get<std::string>());
    }
    auto entry = std::make_shared<const ParsedFile>(ParsedFile{std::move(*text), std::move(texts)});
    std::lock_guard lock(mu);
    parsed[key] = entry;
    return entry->texts;
}

// An empty code passes this check, so callers test for emptiness themselves.
bool safe_code(std::string_view code) {
    // The code becomes a file name; it may not name another directory.
    return code.find_first_of("/\\") == std::string_view::npos && code.find('\0') == std::string_view::npos;
}

}  // namespace

// Replaces each {name} found in `vars` in a single pass from left to right. Inserted values are
// not scanned again, so a value that contains braces appears as it is.
std::string fill_placeholders(std::string_view text, const Vars& vars) {
    if (vars.empty() || text.find('{') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            std::size_t close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = text.substr(i + 1, close - i - 1);
                auto it = vars.find(std::string(name));
                if (it != vars.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        // An unknown name or an unclosed brace copies just the one character and goes on from the
        // next, so a later placeholder is still found: "a {x {n}" with n = 3 gives "a {x 3".
        out += text[i++];
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> LocaleManager::get_available_languages() {
    return get_available_languages(paths::lang_dir());
}

// Lists (label, code) pairs, such as "Deutsch (de)" with "de", for the files that parse. The
// folder is created when missing, and a failure to do so merely leads to an empty scan.
std::vector<std::pair<std::string, std::string>> LocaleManager::get_available_languages(const fs::path& lang_dir) {
    std::error_code ec;
    fs::create_directories(lang_dir, ec);
    std::vector<fs::path> files;
    // Uses the error_code forms so that an unreadable folder ends the loop instead of throwing;
    // files found before the error are kept.
    for (fs::directory_iterator it(lang_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() == ".json" && !p.stem().empty()) files.push_back(p);
    }
    // A defined order, so a first start shows the same language everywhere.
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (const fs::path& p : files) {
        std::shared_ptr<const Texts> texts = read_language_file(p);
        if (!texts) continue;
        const std::string code = p.stem().string();
        auto it = texts->find("lang_name");
        const std::string name = it != texts->end() ? it->second : code;
        out.emplace_back(name + " (" + code + ")", code);
    }
    // The list is never empty, so a caller can offer or take its first entry without a check, even
    // though no file for "en" need exist.
    if (out.empty()) out.emplace_back("English (en)", "en");
    return out;
}

void LocaleManager::load_language(std::string_view code) { load_language(code, paths::lang_dir()); }

// Publishes a table in every case. With a refused code or an unusable file the language still
// becomes `code`, but its texts are empty, so tr falls back to keys while the date and hop formats
// follow the new code.
void LocaleManager::load_language(std::string_view code, const fs::path& lang_dir) {
    auto table = std::make_shared<Table>();
    table->language = std::string(code);
    if (safe_code(code) && !code.empty()) {
        if (auto texts = read_language_file(lang_dir / (std::string(code) + ".json"))) table->texts = std::move(texts);
    }
    // The store comes last, when the table is complete, because other threads may read it from
    // this moment on.
    current_table().store(std::move(table));
}

bool LocaleManager::is_installed(std::string_view code) { return is_installed(code, paths::lang_dir()); }

bool LocaleManager::is_installed(std::string_view code, const fs::path& lang_dir) {
    // The code is checked before a path is built from it. The file must also parse as a JSON
    // object; its mere presence is not enough.
    return is_plain_code(code) && read_language_file(lang_dir / (std::string(code) + ".json")) != nullptr;
}

bool LocaleManager::is_plain_code(std::string_view code) { return !code.empty() && safe_code(code); }

// A missing key comes back as it stands, without filling placeholders; an entry that exists but is
// empty gives an empty text.
std::string LocaleManager::tr(std::string_view key, const Vars& vars) {
    std::shared_ptr<const Table> t = current_table().load();
    auto it = t->texts->find(std::string(key));
    if (it == t->texts->end()) return std::string(key);
    return fill_placeholders(it->second, vars);
}

std::string LocaleManager::tr_or(std::string_view key, std::string_view builtin, const Vars& vars) {
    // The snapshot must live until the text is filled, since the view passed on below points into
    // its map.
    std::shared_ptr<const Table> t = current_table().load();
    auto it = t->texts->find(std::string(key));
    // Unlike tr, an empty translation counts as missing here, and the fallback text has its
    // placeholders filled as well.
    return fill_placeholders(it == t->texts->end() || it->second.empty() ? builtin : std::string_view(it->second),
                             vars);
}

bool LocaleManager::has(std::string_view key) {
    std::shared_ptr<const Table> t = current_table().load();
    return t->texts->count(std::string(key)) != 0;
}

std::string LocaleManager::current_language() { return current_table().load()->language; }

// ---- date-times -------------------------------------------------------------

namespace {

// A forward-only cursor over a text it does not own, so the text must outlive it. The digit
// readers move the cursor only past what they accept, and a failed read leaves it where it was.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    // The end reads as '\0', which lets eat and the comparisons with real characters fail there
    // without a bounds check of their own.
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    // Exactly n digits.
    std::optional<int> digits(int n) {
        // The length is checked first, so the loop can index without testing for the end; the
        // cursor moves only after all n characters proved to be digits.
        if (i_ + static_cast<std::size_t>(n) > s_.size()) return std::nullopt;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            char c = s_[i_ + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i_ += static_cast<std::size_t>(n);
        return v;
    }
    // One to `max` digits.
    std::optional<int> some_digits(int max) {
        // Stops at `max` even when more digits follow, and the rest is left for the caller's next
        // check to refuse. The largest `max` used is 9, whose highest value, 999999999, fits an
        // int.
        int v = 0, n = 0;
        while (n < max && !done() && peek() >= '0' && peek() <= '9') {
            v = v * 10 + (s_[i_++] - '0');
            ++n;
        }
        if (n == 0) return std::nullopt;
        return v;
    }
    // Looks ahead without moving the cursor, so a caller can make sure that digits(2) will succeed
    // before using its result.
    std::size_t count_digits() const {
        std::size_t n = 0;
        while (i_ + n < s_.size() && s_[i_ + n] >= '0' && s_[i_ + n] <= '9') ++n;
        return n;
    }
    bool skip_spaces() {
        std::size_t start = i_;
        while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r' || peek() == '\f' ||
                           peek() == '\v'))
            ++i_;
        return i_ > start;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Checks against the Gregorian calendar: 2000-02-29 passes because 400 divides the year, while
// 1900-02-29 fails. Year 0 is refused.
bool valid_date(int y, int m, int d) {
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int max = days[m - 1];
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
    return d <= max;
}

// Needs a date that valid_date accepted, since the month indexes a table of twelve. The fields are
// stored as given, with no conversion between time zones.
std::tm make_tm(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Marks daylight saving as unknown, so that mktime would work it out itself.
    tm.tm_isdst = -1;
    // Weekday and day of the year, from the civil date (no time zone involved).
    int yy = y, mm = mo;
    // Zeller's congruence counts January and February as months 13 and 14 of the year before,
    // which puts the leap day at the end of the counted year.
    if (mm < 3) {
        mm += 12;
        yy -= 1;
    }
    const int k = yy % 100, j = yy / 100;
    // Adding 5 * j instead of subtracting 2 * j gives the same remainder by 7 and keeps the sum
    // from going negative. For 2024-02-29, mm = 14, k = 23 and j = 20 give 29 + 39 + 23 + 5 + 5 +
    // 100 = 201, remainder 5, and tm_wday becomes 4, a Thursday.
    const int h0 = (d + 13 * (mm + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;  // 0 = Saturday
    tm.tm_wday = (h0 + 6) % 7;                                               // 0 = Sunday
    static const int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Counted from 0, with the leap day added only from March on: 2024-02-29 gives 31 + 29 - 1 =
    // 59 and 2024-03-01 gives 59 + 1 - 1 + 1 = 60.
    tm.tm_yday = cum[mo - 1] + d - 1 + ((leap && mo > 2) ? 1 : 0);
    return tm;
}

// Accepts the dashed date and the compact one, alone or followed by a time that may stop at the
// hour. Any leftover character refuses the whole text.
std::optional<std::tm> parse_iso(std::string_view text) {
    Scanner sc(text);
    std::optional<int> y = sc.digits(4);
    if (!y) return std::nullopt;
    std::optional<int> mo, d;
    // The first dash decides the form: with it the second dash is required, without it none is
    // allowed, so "2024-0229" and "202402-29" both fail.
    bool extended = sc.eat('-');
    mo = sc.digits(2);
    if (!mo) return std::nullopt;
    if (extended && !sc.eat('-')) return std::nullopt;
    d = sc.digits(2);
    if (!d || !valid_date(*y, *mo, *d)) return std::nullopt;
    int h = 0, mi = 0, s = 0;
    if (!sc.done()) {
        if (!(sc.eat('T') || sc.eat(' '))) return std::nullopt;
        std::optional<int> hh = sc.digits(2);
        if (!hh) return std::nullopt;
        h = *hh;
        if (sc.eat(':')) {
            std::optional<int> mm = sc.digits(2);
            if (!mm) return std::nullopt;
            mi = *mm;
            if (sc.eat(':')) {
                std::optional<int> ss = sc.digits(2);
                if (!ss) return std::nullopt;
                s = *ss;
            }
        } else if (sc.count_digits() >= 2) {
            // The compact time, such as "T1530" or "T153045". The digit count taken just before
            // guarantees that the dereferenced result holds a value.
            mi = *sc.digits(2);
            if (sc.count_digits() >= 2) s = *sc.digits(2);
        }
        if (sc.eat('.') || sc.eat(',')) {
            if (sc.count_digits() == 0) return std::nullopt;
            // The fraction is read and dropped. A tenth digit would stay unread and make the text
            // fail at a later check.
            sc.some_digits(9);
        }
        // A zone mark is checked for form but not applied: "10:00+03:00" yields 10:00, the time as
        // written.
        if (sc.eat('Z')) {
        } else if (sc.peek() == '+' || sc.peek() == '-') {
            sc.eat(sc.peek());
            std::optional<int> oh = sc.digits(2);
            if (!oh || *oh > 23) return std::nullopt;
            if (sc.eat(':')) {
                std::optional<int> om = sc.digits(2);
                if (!om || *om > 59) return std::nullopt;
                if (sc.eat(':') && !sc.digits(2)) return std::nullopt;
            } else if (sc.count_digits() >= 2) {
                if (*sc.digits(2) > 59) return std::nullopt;
            }
        }
        if (!sc.done()) return std::nullopt;
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    return make_tm(*y, *mo, *d, h, mi, s);
}

// The lenient forms "%Y-%m-%d %H:%M[:%S]": one or two digits per field, any
// run of white space between date and time.
std::optional<std::tm> parse_plain(std::string_view text) {
    // Still wants a four-digit year, but takes "2024-3-5 7:05", which the ISO parser refuses for
    // its single digits. Unlike there, a time is required and neither a fraction nor a zone may
    // follow.
    Scanner sc(text);
    std::optional<int> y = sc.digits(4);
    if (!y || !sc.eat('-')) return std::nullopt;
    std::optional<int> mo = sc.some_digits(2);
    if (!mo || !sc.eat('-')) return std::nullopt;
    std::optional<int> d = sc.some_digits(2);
    if (!d || !valid_date(*y, *mo, *d)) return std::nullopt;
    if (!sc.skip_spaces()) return std::nullopt;
    std::optional<int> h = sc.some_digits(2);
    if (!h || !sc.eat(':')) return std::nullopt;
    std::optional<int> mi = sc.some_digits(2);
    if (!mi) return std::nullopt;
    int s = 0;
    if (sc.eat(':')) {
        std::optional<int> ss = sc.some_digits(2);
        if (!ss) return std::nullopt;
        s = *ss;
    }
    // Seconds of 60 and 61 are let through as leap seconds and lowered to 59 in the next step, so
    // the result stays an ordinary clock time.
    if (!sc.done() || *h > 23 || *mi > 59 || s > 61) return std::nullopt;
    return make_tm(*y, *mo, *d, *h, *mi, std::min(s, 59));
}

std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::optional<std::tm> parse_datetime(std::string_view text) {
    // The order matters little for well-formed texts, but the second try rescues some that the
    // first refuses: "2024-01-01 10:00:60" becomes 10:00:59, while the same text with a "T" fails
    // in both.
    if (std::optional<std::tm> t = parse_iso(text)) return t;
    return parse_plain(text);
}

std::string LocaleManager::format_datetime(std::string_view value) {
    if (value.empty()) return {};
    std::optional<std::tm> t = parse_datetime(value);
    // A text that is no date is shown unchanged rather than lost.
    if (!t) return std::string(value);
    return format_datetime(*t);
}

// The language code is compared whole, so a code with a region, such as "ru-RU", takes the
// year-first form at the end.
std::string LocaleManager::format_datetime(const std::tm& t) {
    const std::string lang = current_language();
    const std::string y = std::to_string(t.tm_year + 1900);
    const std::string mo = two(t.tm_mon + 1), d = two(t.tm_mday), hm = two(t.tm_hour) + ":" + two(t.tm_min);
    if (lang == "ru") return d + "." + mo + "." + y + " " + hm;
    if (lang == "zh") return y + "年" + mo + "月" + d + "日 " + hm;
    return y + "-" + mo + "-" + d + " " + hm;
}

std::string LocaleManager::format_hops(long long n) {
    const std::string lang = current_language();
    const std::string num = std::to_string(n);
    if (lang == "ru") {
        // C++ remainders keep the sign of the dividend, so both are shifted into 0 to 99 and 0 to
        // 9. The teens are tested first because 11 to 14 take the plural despite their last digit:
        // 21 gives "прыжок", 22 "прыжка", but 12 "прыжков".
        const long long r100 = ((n % 100) + 100) % 100, r10 = ((n % 10) + 10) % 10;
        const char* word = "прыжков";
        if (r100 >= 11 && r100 <= 14)
            word = "прыжков";
        else if (r10 == 1)
            word = "прыжок";
        else if (r10 >= 2 && r10 <= 4)
            word = "прыжка";
        return num + " " + word;
    }
    if (lang == "zh") return num + " 跳";
    return num + (n == 1 ? " hop" : " hops");
}

// ---- calendar tables ----------------------------------------------------------

const std::array<CalendarNames, 20>& calendar_tables() {
    // Each row holds a lower-case code, the weekdays from Monday and the months from January;
    // format_tarvel_datetime indexes them in that order. The "ru" row must stay, since it is the
    // fallback there and is used without a null check.
    static const std::array<CalendarNames, 20> tables = {{
        {"ru",
         {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"},
         {"Янв", "Фев", "Мар", "Апр", "Май", "Июн", "Июл", "Авг", "Сен", "Окт", "Ноя", "Дек"}},
        {"en",
         {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"},
         {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
        {"de",
         {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"},
         {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"}},
        {"fr",
         {"Lun", "Mar", "Mer", "Jeu", "Ven", "Sam", "Dim"},
         {"Jan", "Fév", "Mar", "Avr", "Mai", "Juin", "Juil", "Aoû", "Sep", "Oct", "Nov", "Déc"}},
        {"es",
         {"Lun", "Mar", "Mié", "Jue", "Vie", "Sáb", "Dom"},
         {"Ene", "Feb", "Mar", "Abr", "May", "Jun", "Jul", "Ago", "Sep", "Oct", "Nov", "Dic"}},
        {"it",
         {"Lun", "Mar", "Mer", "Gio", "Ven", "Sab", "Dom"},
         {"Gen", "Feb", "Mar", "Apr", "Mag", "Giu", "Lug", "Ago", "Set", "Ott", "Nov", "Dic"}},
        {"pt",
         {"Seg", "Ter", "Qua", "Qui", "Sex", "Sáb", "Dom"},
         {"Jan", "Fev", "Mar", "Abr", "Mai", "Jun", "Jul", "Ago", "Set", "Out", "Nov", "Dez"}},
        {"pl",
         {"Pon", "Wt", "Śr", "Czw", "Pt", "Sob", "Nied"},
         {"Sty", "Lut", "Mar", "Kwi", "Maj", "Cze", "Lip", "Sie", "Wrz", "Paź", "Lis", "Gru"}},
        {"cs",
         {"Po", "Út", "St", "Čt", "Pá", "So", "Ne"},
         {"Jan", "Ún", "Bře", "Dub", "Kvě", "Čer", "Čev", "Srp", "Zář", "Říj", "Lis", "Pro"}},
        {"sk",
         {"Po", "Ut", "St", "Št", "Pi", "So", "Ne"},
         {"Jan", "Feb", "Mar", "Apr", "Máj", "Jún", "Júl", "Aug", "Sep", "Okt", "Nov", "Dec"}},
        {"hu",
         {"Hé", "Ked", "Sze", "Csü", "Pén", "Szo", "Vas"},
         {"Jan", "Feb", "Már", "Ápr", "Máj", "Jún", "Júl", "Aug", "Szep", "Okt", "Nov", "Dec"}},
        {"ro",
         {"Lun", "Mar", "Mie", "Joi", "Vin", "Sâm", "Dum"},
         {"Ian", "Feb", "Mar", "Apr", "Mai", "Iun", "Iul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
        {"bg",
         {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Нд"},
         {"Яну", "Фев", "Мар", "Апр", "Май", "Юни", "Юли", "Авг", "Сеп", "Окт", "Ное", "Дек"}},
        {"sr",
         {"Пн", "Ут", "Ср", "Чт", "Пт", "Сб", "Нд"},
         {"Јан", "Феб", "Мар", "Апр", "Мај", "Јун", "Јул", "Авг", "Сеп", "Окт", "Нов", "Дек"}},
        {"hr",
         {"Pon", "Uto", "Sri", "Čet", "Pet", "Sub", "Ned"},
         {"Sij", "Velj", "Ožu", "Tra", "Svi", "Lip", "Srpa", "Kol", "Ruj", "Lis", "Stu", "Pro"}},
        {"nl",
         {"Ma", "Di", "Wo", "Do", "Vr", "Za", "Zo"},
         {"Jan", "Feb", "Mrt", "Apr", "Mei", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dec"}},
        {"sv",
         {"Mån", "Tis", "Ons", "Tor", "Fre", "Lör", "Sön"},
         {"Jan", "Feb", "Mar", "Apr", "Maj", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
        {"fi",
         {"Ma", "Ti", "Ke", "To", "Pe", "La", "Su"},
         {"Tam", "Hel", "Maa", "Huht", "Tou", "Kes", "Hei", "Elo", "Syys", "Lok", "Mar", "Jou"}},
        {"tr",
         {"Pzt", "Sal", "Çar", "Per", "Cum", "Cmt", "Paz"},
         {"Oca", "Şub", "Mar", "Nis", "May", "Haz", "Tem", "Ağu", "Eyl", "Ekim", "Kas", "Ara"}},
        {"zh",
         {"周一", "周二", "周三", "周四", "周五", "周六", "周日"},
         {"1月", "2月", "3月", "4月", "5月", "6月", "7月", "8月", "9月", "10月", "11月", "12月"}},
    }};
    return tables;
}

// Matches the code exactly, so callers lower its case and cut off the region first. The pointer
// leads into the static tables and stays valid.
const CalendarNames* find_calendar(std::string_view code) {
    for (const CalendarNames& c : calendar_tables()) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

// Formats the given time, or the local time now when there is none, in the shape "Чт 29 Фев 24
// 10:05:00". The language comes from the argument, not from the loaded table.
std::string format_tarvel_datetime(std::optional<std::tm> dt, std::string_view lang) {
    std::tm t{};
    if (dt) {
        t = *dt;
    } else {
        std::time_t now = std::time(nullptr);
        ::localtime_r(&now, &t);
    }
    // Only the part before the first "-" or "_" counts, so "pt-BR" and "PT_br" both find "pt".
    const std::string code = text::ascii_lower(lang.substr(0, lang.find_first_of("-_")));
    const CalendarNames* names = find_calendar(code.empty() ? "ru" : code);
    if (names == nullptr) names = find_calendar("ru");
    // std::tm counts weekdays from Sunday, the tables from Monday: Sunday 0 becomes 6 and Monday 1
    // becomes 0. The remainders here and for the month keep odd input within the arrays.
    const int wday = ((t.tm_wday % 7) + 6) % 7;  // Monday first
    const int mon = ((t.tm_mon % 12) + 12) % 12;
    std::string out(names->weekdays[static_cast<std::size_t>(wday)]);
    out += " " + two(t.tm_mday) + " ";
    out += names->months[static_cast<std::size_t>(mon)];
    out += " " + two(((t.tm_year + 1900) % 100 + 100) % 100) + " ";
    out += two(t.tm_hour) + ":" + two(t.tm_min) + ":" + two(t.tm_sec);
    return out;
}

// Call again after a language change, since the labels are stored copies. A binding without a key
// keeps its label, and a key without a translation becomes the label itself.
void refresh_bindings_locale(std::vector<LocalizedBinding>& bindings) {
    for (LocalizedBinding& b : bindings) {
        if (!b.label_key.empty()) b.label = LocaleManager::tr(b.label_key);
    }
}

}  // namespace vesk::locale
