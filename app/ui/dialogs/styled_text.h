// Styled text as plain data: a span is a piece of text and a style word
// ("bold red", "dim", "#8a6d00"; empty for none). The dialogs build their rows
// as spans so that text from outside (node names, area titles, ad texts) is
// never read as markup: only the style is markup, the text is inserted
// literally when a span is drawn.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace vesk::modals {

struct Span {
    std::string text;
    std::string style;
    bool operator==(const Span&) const = default;
};

// One cell of a table or one line of a label.
using StyledText = std::vector<Span>;

inline StyledText styled(std::string text, std::string style = {}) {
    return StyledText{Span{std::move(text), std::move(style)}};
}

// The text without styles.
inline std::string plain_text(const StyledText& t) {
    std::string out;
    for (const auto& s : t) out += s.text;
    return out;
}

}  // namespace vesk::modals
