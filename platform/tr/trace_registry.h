// The process's registered trace components and the level strings applied to it.
//
// The registry maps component ids to components and keeps the program's level rules in the
// order they were applied. A component's levels are recomputed from its categories' defaults,
// the program's rules and then QZ_TR_TRACE_LEVELS, each time a component is registered or a
// level string is applied; the results are stored atomically into the component and into the
// caller's level array. Recording looks a component up under a shared lock, keeps it alive
// with a shared pointer and formats and writes without any lock held, so an unregistration
// never waits for a write and a write never uses a freed component.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cu/thread_annotations.h"
#include "level_rules.h"
#include "tr/tr.h"
#include "trace_file.h"

namespace nimba::tr {

class Component {
  public:
    Component(std::string id, std::vector<CategoryInfo> categories, unsigned char* callerLevels,
              std::unique_ptr<TraceFile> file);

    const std::string& id() const { return id_; }
    // The index of a category id, or -1.
    int indexOf(int categoryId) const;
    unsigned char levelAt(int index) const {
        return levels_[index].load(std::memory_order_relaxed);
    }
    const CategoryInfo& category(int index) const { return categories_[index]; }
    const std::vector<CategoryInfo>& categories() const { return categories_; }

    // Store new levels (one per category); also into the caller's array unless detached.
    void storeLevels(const std::vector<unsigned char>& levels);
    // Stop writing the caller's array.
    void detach() { callerLevels_ = nullptr; }

    bool write(int index, std::string_view text) {
        return file_->writeLine(id_, categories_[index].name, text);
    }

  private:
    std::string id_;
    std::vector<CategoryInfo> categories_;
    std::unique_ptr<std::atomic<unsigned char>[]> levels_;
    unsigned char* callerLevels_;  // written only under the registry's lock
    std::unique_ptr<TraceFile> file_;
};

class Registry {
  public:
    static Registry& instance();

    int add(const char* id, const tr_category_description_t* categories, int count,
            unsigned char* levels);
    int remove(const char* id);
    int setLevels(const char* text);
    std::shared_ptr<Component> find(std::string_view id) const;

  private:
    Registry() = default;
    // The levels of a component under the current rules.
    std::vector<unsigned char> levelsFor(const Component& c) const REQUIRES_SHARED(mutex_);

    // Also held (exclusively) for every write of a caller's level array.
    mutable nimba::SharedMutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Component>> components_ GUARDED_BY(mutex_);
    std::vector<LevelRule> rules_ GUARDED_BY(mutex_);
};

// True when id can name a component (and its trace file).
bool validComponentId(const char* id);

}  // namespace nimba::tr
