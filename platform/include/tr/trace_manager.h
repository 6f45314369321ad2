// The framework's trace manager: components of the trace facility (tr/tr.h) as C++ objects.
//
//   pTrace = ostrel_base::CTraceManager::newComponent("_TLD", traceCategories, 2);
//   if (pTrace->levels()[1]) pTrace->recordId(1, 8);
//   pTrace->recordData(1, "node %s added", name);
//   pTrace->recordError(0, "TOLMRM main", __FILE__, __LINE__, err);
//
// A component registers itself with the trace facility when made and unregisters when
// deleted; its level bytes (byte i = level of the i-th category, 0 = off) follow every level
// string applied to the process and QZ_TR_TRACE_LEVELS. All members are safe from many threads
// at once; only the deletion must wait until no other thread uses the component.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "cu/cu.h"
#include "tr/tr.h"

namespace ostrel_base {

class CTraceComponent {
  public:
    // Unregisters the component.
    ~CTraceComponent();
    CTraceComponent(const CTraceComponent&) = delete;
    CTraceComponent& operator=(const CTraceComponent&) = delete;

    const std::string& id() const { return id_; }
    int categoryCount() const { return count_; }

    // The level bytes, one per category in the order given to newComponent. The array lives
    // as long as the component; the facility stores into it with relaxed atomic stores.
    const unsigned char* levels() const { return levels_.get(); }
    // The level of the i-th category read atomically (0 for an index out of range).
    unsigned char level(int index) const;

    // Record trace id `id` under a category, with 32-bit values (at most 16).
    template <typename... V>
    void recordId(int category, int id, V... values) {
        const uint32_t v[sizeof...(V) + 1] = {static_cast<uint32_t>(values)..., 0u};
        recordIdValues(category, id, v, static_cast<int>(sizeof...(V)));
    }
    void recordIdValues(int category, int id, const uint32_t* values, int count);

    // Record one printf-style line under a category.
    void recordData(int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void recordDataV(int category, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

    // Record an error record under a function label and source position (NULL allowed).
    void recordError(int category, const char* functionLabel, const char* file, int line,
                     const cu_error_t* error);

    // Apply a level string (syntax of tr/tr.h) to the whole process, as tr_set_levels_1 does.
    // Returns TR_OK, TR_EINVAL or TR_EBADLEVELS.
    int setLevels(const char* levels);

  private:
    friend class CTraceManager;
    CTraceComponent(std::string id, int count);

    std::string id_;
    int count_;
    std::unique_ptr<unsigned char[]> levels_;
};

class CTraceManager {
  public:
    // Register a component of `count` categories under `id`. Returns a new component owned by
    // the caller (delete it to unregister), or NULL when it cannot be made (bad arguments, an
    // id already registered, the trace file cannot be opened, no memory).
    static CTraceComponent* newComponent(const char* id,
                                         const tr_category_description_t* categories, int count);
};

}  // namespace ostrel_base
