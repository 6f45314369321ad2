// Parsing and applying trace level strings (see level_rules.h). The parser is strict about
// each item and forgiving about the list: one bad item never spoils the others.
#include "level_rules.h"

#include <cctype>

namespace nimba::tr {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Blanks around the pattern are dropped, blanks inside it refused. "Info*" becomes the text "Info"
// with prefix set; "*" becomes an empty prefix, which matches every name. On failure *out is
// untouched.
bool parsePattern(std::string_view s, NamePattern* out) {
    s = trim(s);
    if (s.empty()) return false;
    bool prefix = s.back() == '*';
    if (prefix) s.remove_suffix(1);
    for (char c : s) {
        if (c == '*' || std::isspace(static_cast<unsigned char>(c))) return false;
    }
    out->text = std::string(s);
    out->prefix = prefix;
    return true;
}

bool parseDecimal(std::string_view s, int max, int* out) {
    // Nine digits make at most 999999999, which fits an int, so the sum below cannot overflow;
    // longer input is refused even when it has leading zeros.
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

bool parseItem(std::string_view item, LevelRule* rule) {
    size_t colon = item.find(':');
    size_t eq = item.find('=');
    // The order matters too: "*=3:Info" has both separators but is refused.
    if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon) {
        return false;
    }
    if (item.find(':', colon + 1) != std::string_view::npos ||
        item.find('=', eq + 1) != std::string_view::npos) {
        return false;
    }
    if (!parsePattern(item.substr(0, colon), &rule->component)) return false;
    if (!parsePattern(item.substr(colon + 1, eq - colon - 1), &rule->category)) return false;
    int id = 0;
    // "7" selects by id, while "7*" stays a prefix of names. When the text is not a number, id
    // keeps its 0 and applyRules ignores it.
    rule->categoryIsId = !rule->category.prefix && parseDecimal(rule->category.text, 1 << 30, &id);
    rule->categoryId = id;
    int level = 0;
    // The rule may be half filled when this fails; parseLevels then drops it.
    if (!parseDecimal(trim(item.substr(eq + 1)), 255, &level)) return false;
    rule->level = static_cast<unsigned char>(level);
    return true;
}

}  // namespace

bool NamePattern::matches(std::string_view name) const {
    // substr stops at the end of a shorter name, which then simply compares unequal.
    return prefix ? name.substr(0, text.size()) == text : name == text;
}

bool parseLevels(std::string_view text, std::vector<LevelRule>* rules) {
    bool good = true;
    while (true) {
        size_t comma = text.find(',');
        // Without a comma the count is npos and the item is the whole rest, so the last item needs
        // no special case.
        std::string_view item = text.substr(0, comma);
        if (!trim(item).empty()) {
            LevelRule rule;
            if (parseItem(item, &rule)) {
                rules->push_back(std::move(rule));
            } else {
                good = false;
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return good;
}

void applyRules(const std::vector<LevelRule>& rules, std::string_view component,
                const std::vector<CategoryInfo>& categories, std::vector<unsigned char>* levels) {
    for (const LevelRule& rule : rules) {
        if (!rule.component.matches(component)) continue;
        for (size_t i = 0; i < categories.size(); ++i) {
            bool hit = rule.categoryIsId ? categories[i].id == rule.categoryId
                                         : rule.category.matches(categories[i].name);
            // Each hit overwrites the level, which is what makes a later rule win. levels must
            // hold at least as many entries as categories, in the same order.
            if (hit) (*levels)[i] = rule.level;
        }
    }
}

}  // namespace nimba::tr
