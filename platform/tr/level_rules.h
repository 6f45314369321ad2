// Level strings of the trace facility: "component:category=level" items separated by commas,
// with "*" for any component or category and a trailing "*" for a prefix. Parsing turns a
// string into rules; applying rules in order to a component's categories gives its levels,
// so a later item overrides an earlier one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimba::tr {

// An id or name, or a prefix of one when the pattern ended in "*" ("*" alone: everything).
struct NamePattern {
    std::string text;
    bool prefix = false;

    bool matches(std::string_view name) const;
};

struct LevelRule {
    NamePattern component;
    NamePattern category;
    bool categoryIsId = false;  // the category was given as a decimal id
    int categoryId = 0;
    unsigned char level = 0;
};

struct CategoryInfo {
    int id;
    std::string name;
    unsigned char defaultLevel;
    unsigned char minimumLevel;
};

// Append the rules of a level string to *rules. Items made only of blanks are skipped
// silently; malformed items (no ':' or '=', an empty part, a '*' anywhere but at the end of a
// pattern, a level that is not a decimal number 0 to 255) are skipped and make the result
// false. The good items are appended either way.
bool parseLevels(std::string_view text, std::vector<LevelRule>* rules);

// Apply rules in order to the categories of one component, writing one level per category
// into levels (which the caller has set to the starting values).
void applyRules(const std::vector<LevelRule>& rules, std::string_view component,
                const std::vector<CategoryInfo>& categories, std::vector<unsigned char>* levels);

}  // namespace nimba::tr
