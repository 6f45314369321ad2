// The component registry and level bookkeeping of the trace facility (see trace_registry.h).
#include "trace_registry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cu/root.h"

namespace nimba::tr {

// The id becomes part of a file name and a field of the trace line. Refusing slashes and a leading
// dot keeps it inside the trace directory, and refusing blanks keeps the fields separable.
bool validComponentId(const char* id) {
    if (id == nullptr || id[0] == '\0' || id[0] == '.') return false;
    size_t n = std::strlen(id);
    if (n > TR_MAX_ID) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = id[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

Component::Component(std::string id, std::vector<CategoryInfo> categories,
                     unsigned char* callerLevels, std::unique_ptr<TraceFile> file)
    : id_(std::move(id)),
      categories_(std::move(categories)),
      levels_(new std::atomic<unsigned char>[categories_.size()]),
      callerLevels_(callerLevels),
      file_(std::move(file)) {
    // Sets the levels to off until storeLevels runs; add does that before others can find the
    // component.
    for (size_t i = 0; i < categories_.size(); ++i) {
        levels_[i].store(0, std::memory_order_relaxed);
    }
}

// Category ids are the caller's numbers and need not match positions. If an id was registered
// twice, the first entry wins.
int Component::indexOf(int categoryId) const {
    for (size_t i = 0; i < categories_.size(); ++i) {
        if (categories_[i].id == categoryId) return static_cast<int>(i);
    }
    return -1;
}

// Needs one level per category. The caller's array is written too, so it must stay valid while the
// component is registered. The stores are atomic because other threads read the levels without the
// registry lock.
void Component::storeLevels(const std::vector<unsigned char>& levels) {
    for (size_t i = 0; i < categories_.size(); ++i) {
        levels_[i].store(levels[i], std::memory_order_relaxed);
        if (callerLevels_ != nullptr) {
            __atomic_store_n(&callerLevels_[i], levels[i], __ATOMIC_RELAXED);
        }
    }
}

Registry& Registry::instance() {
    // Never destroyed: components may still trace from other threads or exit handlers while
    // static objects go away.
    static Registry* registry = new Registry;
    return *registry;
}

// Later sources override earlier ones: defaults, then the program's rules, then the environment.
// The caller must hold the registry lock, since rules_ is read here.
std::vector<unsigned char> Registry::levelsFor(const Component& c) const {
    const auto& cats = c.categories();
    std::vector<unsigned char> levels(cats.size());
    for (size_t i = 0; i < cats.size(); ++i) levels[i] = cats[i].defaultLevel;
    applyRules(rules_, c.id(), cats, &levels);
    if (const char* env = std::getenv("QZ_TR_TRACE_LEVELS"); env != nullptr) {
        std::vector<LevelRule> envRules;
        // The result is not used, so a malformed item in the environment does not make a
        // registration fail.
        parseLevels(env, &envRules);
        applyRules(envRules, c.id(), cats, &levels);
    }
    // Applied last so that no rule gets below the minimum: with default 5 and minimum 2, "*:*=0"
    // gives 0 first and then 2.
    for (size_t i = 0; i < cats.size(); ++i) {
        if (levels[i] < cats[i].minimumLevel) levels[i] = cats[i].minimumLevel;
    }
    return levels;
}

int Registry::add(const char* id, const tr_category_description_t* categories, int count,
                  unsigned char* levels) {
    if (!validComponentId(id) || categories == nullptr || count < 1 || count > TR_MAX_CATEGORIES) {
        return TR_EINVAL;
    }
    std::vector<CategoryInfo> cats;
    cats.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const tr_category_description_t& d = categories[i];
        if (d.category_name == nullptr || d.category_name[0] == '\0') return TR_EINVAL;
        cats.push_back({d.category_id, d.category_name, d.default_level, d.minimum_level});
    }
    // Arguments are checked and copied before the lock is taken, which keeps other threads waiting
    // for less time.
    nimba::ExclusiveLock lock(mutex_);
    // The check and the insertion share one exclusive lock, so two threads can't both register an
    // id. Being ahead of the open, it also keeps a duplicate from creating a file.
    if (components_.count(id) != 0) return TR_EEXIST;
    const char* named = std::getenv("QZ_TR_FILENAME");
    std::unique_ptr<TraceFile> file;
    if (named != nullptr && named[0] != '\0') {
        // With false, missing parent directories of a named file are not made and registration
        // ends in TR_EFILE. The default path below passes true.
        file = std::make_unique<TraceFile>(named, false);
    } else {
        file = std::make_unique<TraceFile>(rooted("/var/ct/trace/") + id + ".trc", true);
    }
    if (!file->ok()) return TR_EFILE;
    auto c = std::make_shared<Component>(id, std::move(cats), levels, std::move(file));
    // Levels are set before the component enters the map, so a thread that finds it sees the
    // computed levels.
    c->storeLevels(levelsFor(*c));
    components_.emplace(id, std::move(c));
    return TR_OK;
}

int Registry::remove(const char* id) {
    if (id == nullptr) return TR_EINVAL;
    nimba::ExclusiveLock lock(mutex_);
    auto it = components_.find(id);
    if (it == components_.end()) return TR_ENOENT;
    // Erasing drops just the registry's reference; a thread still recording may hold another. The
    // component is therefore detached first, while the lock keeps storeLevels from running.
    it->second->detach();
    components_.erase(it);
    return TR_OK;
}

int Registry::setLevels(const char* text) {
    if (text == nullptr) return TR_EINVAL;
    nimba::ExclusiveLock lock(mutex_);
    // Adds to the rules of earlier calls. Good items stay in force even if another item is
    // malformed, and the result reports the bad one at the end.
    bool good = parseLevels(text, &rules_);
    // An item for every category of every component overrides all that came before it, so
    // the rules before the last such item are dropped and repeated calls keep the list short.
    for (size_t i = rules_.size(); i-- > 0;) {
        // Searches from the back for the last "*:*" item. With "*:Errors=0", "*:*=255" and
        // "_TLD:Info=3" it stops at the second and drops the first, leaving two rules with the
        // same effect.
        const LevelRule& r = rules_[i];
        if (r.component.prefix && r.component.text.empty() && r.category.prefix &&
            r.category.text.empty()) {
            rules_.erase(rules_.begin(), rules_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // Levels are computed anew from the defaults, so the outcome depends on the rules and not on
    // the levels held before.
    for (auto& [id, c] : components_) c->storeLevels(levelsFor(*c));
    return good ? TR_OK : TR_EBADLEVELS;
}

std::shared_ptr<Component> Registry::find(std::string_view id) const {
    // A shared lock lets several recording threads look up at once. The returned pointer is a
    // counted copy, so it stays usable after the lock is released.
    nimba::SharedLock lock(mutex_);
    auto it = components_.find(std::string(id));
    return it == components_.end() ? nullptr : it->second;
}

}  // namespace nimba::tr
