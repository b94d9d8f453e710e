// Every localisation key the code looks up must have a text in each shipped
// language file, with the same placeholders in each.
#include <algorithm>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// The environment variable wins over the path compiled in, and an empty value counts as unset.
// With neither, the result is an empty path, which each test rejects before scanning.
fs::path source_dir() {
    if (const char* env = std::getenv("VESK_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
#ifdef VESK_SOURCE_DIR_DEFAULT
    return VESK_SOURCE_DIR_DEFAULT;
#else
    return {};
#endif
}

// Looks only at the last component of the path. The build test is a prefix match, so build-debug
// is skipped too, and so is any other directory whose name starts that way.
bool skipped_dir(const fs::path& p) {
    const std::string name = p.filename().string();
    // Build trees, fetched dependencies, version control; tests use made-up keys.
    return name.rfind("build", 0) == 0 || name == ".deps" || name == ".git" || name == "out" || name == "tests";
}

// key -> one file that uses it
std::map<std::string, std::string> used_keys(const fs::path& root) {
    // tr("key" ...) or tr_or("key", builtin ...) with any qualification
    // (LocaleManager::tr, locale::tr, a local alias named tr); the key is a
    // plain string literal.
    static const std::regex call(R"((?:^|[^A-Za-z0-9_])tr(?:_or)?\(\s*"([^"\\]+)\")");
    // log_repeated(logger, level, "key", ...): the first string literal.
    static const std::regex repeated(R"((?:^|[^A-Za-z0-9_])log_repeated\([^;"]*"([^"\\]+)\")");
    // The patterns require a character that cannot be part of a name before tr, so str("x") is not
    // taken for a call. Group 1 is the key: tr("btn_quit") yields btn_quit. Keys built at run time
    // are not found.
    std::map<std::string, std::string> keys;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && skipped_dir(it->path())) {
            // continue alone would skip only the directory entry itself; the iterator would still
            // descend into it on the next step.
            it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(it->path());
        // Reads the file as one string, since a call may be split over several lines and a search
        // line by line would miss its key.
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (const std::regex* re : {&call, &repeated}) {
            for (std::sregex_iterator m(text.begin(), text.end(), *re), end; m != end; ++m) {
                // emplace leaves an existing entry alone, so each key keeps the first file found,
                // enough to point a failure message at the code.
                keys.emplace((*m)[1].str(), fs::relative(it->path(), root).string());
            }
        }
    }
    return keys;
}

// Returns a set, so translations may reorder or repeat placeholders. "{name} of {name}, {0}" gives
// just name, because a placeholder cannot start with a digit.
std::set<std::string> placeholders(const std::string& text) {
    static const std::regex ph(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
    std::set<std::string> out;
    for (std::sregex_iterator m(text.begin(), text.end(), ph), end; m != end; ++m) out.insert((*m)[1].str());
    return out;
}

nlohmann::json load(const fs::path& file) {
    std::ifstream in(file);
    // parse throws on bad JSON, and also on the empty input of a file that could not be opened, so
    // either one fails the calling test.
    return nlohmann::json::parse(in);
}

TEST(LanguageFiles, EveryKeyUsedInTheCodeIsShipped) {
    const fs::path root = source_dir();
    ASSERT_FALSE(root.empty()) << "VESK_SOURCE_DIR is not set";
    ASSERT_TRUE(fs::exists(root / "language" / "en.json"));
    const auto keys = used_keys(root);
    ASSERT_FALSE(keys.empty()) << "no tr(\"...\") call found under " << root;
    // Guards the scan itself: if a pattern stopped matching, there would be fewer keys to check
    // and the test would pass without proving anything.
    ASSERT_TRUE(keys.count("log_netstatus_snapshot_failed")) << "the scan misses known calls";
    for (const char* lang : {"en", "ru"}) {
        const nlohmann::json texts = load(root / "language" / (std::string(lang) + ".json"));
        ASSERT_TRUE(texts.is_object());
        EXPECT_TRUE(texts.contains("lang_name")) << lang;
        for (const auto& [key, file] : keys) {
            auto it = texts.find(key);
            // The end check must come first, because an end iterator may not be dereferenced. A
            // key whose value is not a string counts as missing.
            EXPECT_TRUE(it != texts.end() && it->is_string())
                << lang << ".json lacks \"" << key << "\" (used in " << file << ")";
        }
    }
}

// A log line is a key's text: a logger call whose format is a literal other than "{}"
// (or a traced message written as a literal) writes words no language file holds.
TEST(LanguageFiles, EveryLogLineIsAKey) {
    const fs::path root = source_dir();
    ASSERT_FALSE(root.empty());
    // Two alternatives with a group each: a logger method called through -> or a dot, or
    // with_trace. Escaped quotes are allowed inside the literal, so it is read to its real end.
    static const std::regex call(
        R"re((?:->|\.)(?:trace|debug|info|warn|error|critical)\(\s*"((?:[^"\\]|\\.)*)"|with_trace\(\s*"((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> literal;
    // Counts every match, accepted ones included, so that the check at the end can tell a clean
    // result from a scan that found nothing.
    std::size_t calls = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && (skipped_dir(it->path()) || it->path().filename() == "bench" ||
                                   it->path().filename() == "fuzz" || it->path().filename() == "tools")) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(it->path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
            ++calls;
            // Only one of the two groups takes part in a match. For ->info("{}", text) group 1
            // holds "{}", and the next line accepts it because the words come from the argument.
            const std::string format = (*m)[1].matched ? (*m)[1].str() : (*m)[2].str();
            if (format.empty() || format == "{}") continue;
            const auto line = std::count(text.begin(), text.begin() + m->position(), '\n') + 1;
            literal.push_back(fs::relative(it->path(), root).string() + ":" + std::to_string(line) + " \"" + format +
                              "\"");
        }
    }
    EXPECT_GT(calls, 40u) << "the scan misses the logger calls";
    // Reports each offending line as a failure of its own, so one run lists them all.
    for (const auto& l : literal) ADD_FAILURE() << "log line not a localisation key: " << l;
}

TEST(LanguageFiles, TranslationsAgreeOnKeysAndPlaceholders) {
    const fs::path root = source_dir();
    ASSERT_FALSE(root.empty());
    const nlohmann::json en = load(root / "language" / "en.json");
    const nlohmann::json ru = load(root / "language" / "ru.json");
    for (auto it = en.begin(); it != en.end(); ++it) {
        ASSERT_TRUE(it->is_string()) << it.key();
        auto other = ru.find(it.key());
        if (other == ru.end()) {
            ADD_FAILURE() << "ru.json lacks \"" << it.key() << "\"";
            // Skips the comparison below, which would dereference the end iterator.
            continue;
        }
        // This key holds the language's own name and is left out of the placeholder comparison.
        if (it.key() == "lang_name") continue;
        EXPECT_EQ(placeholders(it->get<std::string>()), placeholders(other->get<std::string>())) << it.key();
    }
    // The first loop finds keys that only en.json has. This second pass is needed for those that
    // only ru.json has.
    for (auto it = ru.begin(); it != ru.end(); ++it) {
        EXPECT_TRUE(en.contains(it.key())) << "en.json lacks \"" << it.key() << "\"";
    }
}

}  // namespace
