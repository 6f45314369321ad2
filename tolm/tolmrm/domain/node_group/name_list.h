// A list of names without repeats, in the order they were first added: the group and node
// lists of an expansion and of the cycle check. Comparison is exact (whole strings, case
// counts).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class NameList {
  public:
    // Appends name unless present; true when it was appended.
    bool add(std::string_view name) {
        auto [at, inserted] = seen_.emplace(name);
        if (inserted) names_.emplace_back(name);
        return inserted;
    }
    bool contains(std::string_view name) const { return seen_.count(std::string(name)) != 0; }
    const std::vector<std::string>& names() const { return names_; }
    size_t size() const { return names_.size(); }

  private:
    std::vector<std::string> names_;
    std::unordered_set<std::string> seen_;
};
