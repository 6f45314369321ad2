// CTraceManager and CTraceComponent: the framework's C++ face of the trace facility. A
// component owns the level array it registers with the facility and records through the C
// calls under its id.
#include "tr/trace_manager.h"

#include <new>

namespace ostrel_base {

CTraceComponent::CTraceComponent(std::string id, int count)
    : id_(std::move(id)), count_(count), levels_(new unsigned char[count]()) {}

CTraceComponent::~CTraceComponent() { tr_unregister_component_1(id_.c_str()); }

unsigned char CTraceComponent::level(int index) const {
    if (index < 0 || index >= count_) return 0;
    return __atomic_load_n(&levels_[index], __ATOMIC_RELAXED);
}

void CTraceComponent::recordIdValues(int category, int id, const uint32_t* values, int count) {
    tr_record_id_values_1(id_.c_str(), category, id, values, count);
}

void CTraceComponent::recordData(int category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tr_record_data_v_1(id_.c_str(), category, format, args);
    va_end(args);
}

void CTraceComponent::recordDataV(int category, const char* format, va_list args) {
    tr_record_data_v_1(id_.c_str(), category, format, args);
}

void CTraceComponent::recordError(int category, const char* functionLabel, const char* file,
                                  int line, const cu_error_t* error) {
    tr_record_error_1(id_.c_str(), category, functionLabel, file, line, error);
}

int CTraceComponent::setLevels(const char* levels) { return tr_set_levels_1(levels); }

CTraceComponent* CTraceManager::newComponent(const char* id,
                                             const tr_category_description_t* categories,
                                             int count) {
    if (id == nullptr || categories == nullptr || count < 1 || count > TR_MAX_CATEGORIES) {
        return nullptr;
    }
    CTraceComponent* c = nullptr;
    try {
        c = new CTraceComponent(id, count);
    } catch (const std::bad_alloc&) {
        return nullptr;  // no memory: the caller gets no component, as documented
    }
    if (tr_register_component_1(id, categories, count, c->levels_.get()) != TR_OK) {
        // Not registered: the destructor's unregistration must not remove another holder's
        // component of the same id.
        c->id_.clear();
        delete c;
        return nullptr;
    }
    return c;
}

}  // namespace ostrel_base
