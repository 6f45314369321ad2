// The C interface of the trace facility (tr/tr.h) over the component registry. Each call
// catches every C++ exception and answers it as a result code.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "tr/tr.h"
#include "trace_registry.h"

using nimba::tr::Component;
using nimba::tr::Registry;

namespace {

// The formatted text of a printf format; cut at TR_MAX_LINE bytes.
std::string vformat(const char* format, va_list args) {
    // Texts below 512 bytes are formatted once, on the stack; longer ones need a second pass into
    // a string of the right size.
    char small[512];
    va_list copy;
    // The first pass uses up the list it is given, so it works on a copy and args stays fresh for
    // the second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return "(unprintable trace text)";
    // n does not count the terminating zero: 511 characters still fit, while 512 would have lost
    // the last one.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // n is the full length even though the first pass was cut, so it gives the size needed, here
    // limited to TR_MAX_LINE.
    size_t size = static_cast<size_t>(n) < TR_MAX_LINE ? static_cast<size_t>(n) : TR_MAX_LINE;
    // The extra byte takes the terminating zero that vsnprintf writes; the resize below removes it
    // again.
    std::string out(size + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(size);
    return out;
}

// Looks the component and category up; *component is empty when the category is off.
int lookup(const char* id, int category, std::shared_ptr<Component>* component, int* index) {
    // Must come before find, which takes a string_view, and building one from a null pointer is
    // undefined.
    if (id == nullptr) return TR_EINVAL;
    // The shared pointer keeps the component alive for the caller even if another thread
    // unregisters it meanwhile.
    auto c = Registry::instance().find(id);
    if (!c) return TR_ENOENT;
    int i = c->indexOf(category);
    if (i < 0) return TR_ENOENT;
    // A category at level 0 still gives TR_OK but leaves *component empty. Callers therefore test
    // both the result and the pointer, and return success without building a text.
    if (c->levelAt(i) != 0) {
        *component = std::move(c);
        *index = i;
    }
    return TR_OK;
}

// Expects the index that lookup returned, not the category id.
int writeText(const std::shared_ptr<Component>& c, int index, const std::string& text) {
    return c->write(index, text) ? TR_OK : TR_EFILE;
}

int recordIdValues(const char* id, int category, int traceId, const uint32_t* values, int n) {
    // A null array is fine as long as there are no values. The limit of 16 is the same as in
    // tr_record_id_1.
    if (n < 0 || n > 16 || (n > 0 && values == nullptr)) return TR_EINVAL;
    std::shared_ptr<Component> c;
    int index = 0;
    int rc = lookup(id, category, &c, &index);
    if (rc != TR_OK || !c) return rc;
    std::string text = "id " + std::to_string(traceId);
    if (n > 0) text += " values";
    for (int i = 0; i < n; ++i) {
        char hex[16];
        // A blank, "0x", eight digits and the terminating zero take 12 of the 16 bytes. The value
        // 42 becomes " 0x0000002a".
        std::snprintf(hex, sizeof hex, " 0x%08x", values[i]);
        text += hex;
    }
    return writeText(c, index, text);
}

}  // namespace

extern "C" {

int tr_register_component_1(const char* component_id, const tr_category_description_t* categories,
                            int count, unsigned char* levels) {
    try {
        return Registry::instance().add(component_id, categories, count, levels);
    } catch (const std::exception&) {
        return TR_ENOMEM;
    }
}

int tr_unregister_component_1(const char* component_id) {
    try {
        return Registry::instance().remove(component_id);
    } catch (const std::exception&) {
        return TR_ENOMEM;
    }
}

int tr_set_levels_1(const char* levels) {
    try {
        return Registry::instance().setLevels(levels);
    } catch (const std::exception&) {
        return TR_ENOMEM;
    }
}

// A null id, an unknown component, an unknown category and an exception all give -1, which can't
// be mistaken for a level because levels are unsigned bytes.
int tr_get_level_1(const char* component_id, int category_id) {
    try {
        if (component_id == nullptr) return -1;
        auto c = Registry::instance().find(component_id);
        if (!c) return -1;
        int i = c->indexOf(category_id);
        return i < 0 ? -1 : c->levelAt(i);
    } catch (const std::exception&) {
        return -1;
    }
}

int tr_record_data_v_1(const char* component_id, int category_id, const char* format,
                       va_list args) {
    try {
        // Checked before the lookup, so a null format is refused even while the category is off.
        if (format == nullptr) return TR_EINVAL;
        std::shared_ptr<Component> c;
        int index = 0;
        int rc = lookup(component_id, category_id, &c, &index);
        if (rc != TR_OK || !c) return rc;
        // Formatting comes after the level check, so a record in a category that is off costs a
        // lookup but no formatting.
        return writeText(c, index, vformat(format, args));
    } catch (const std::exception&) {
        return TR_ENOMEM;
    }
}

int tr_record_data_1(const char* component_id, int category_id, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The callee reads from args, so afterwards it may be passed to va_end but not read again.
    int rc = tr_record_data_v_1(component_id, category_id, format, args);
    va_end(args);
    return rc;
}

int tr_record_id_values_1(const char* component_id, int category_id, int trace_id,
                          const uint32_t* values, int value_count) {
    try {
        return recordIdValues(component_id, category_id, trace_id, values, value_count);
    } catch (const std::exception&) {
        return TR_ENOMEM;
    }
}

int tr_record_id_1(const char* component_id, int category_id, int trace_id, int value_count, ...) {
    // Must come before the loop below, as it keeps the writes inside values[16].
    if (value_count < 0 || value_count > 16) return TR_EINVAL;
    uint32_t values[16];
    va_list args;
    va_start(args, value_count);
    // The arguments are read as unsigned int, so the caller must pass exactly value_count
    // arguments of int size; a 64-bit value needs a cast first.
    for (int i = 0; i < value_count; ++i) values[i] = va_arg(args, unsigned int);
    va_end(args);
    return tr_record_id_values_1(component_id, category_id, trace_id, values, value_count);
}

// Builds the label, the error number, the place and the message in that order, as in "TOLMRM main:
// error 267 at tolmrm.cpp:120: ...". A null label, file or error is replaced by a remark in
// parentheses.
int tr_record_error_1(const char* component_id, int category_id, const char* function_label,
                      const char* file, int line, const cu_error_t* error) {
    try {
        std::shared_ptr<Component> c;
        int index = 0;
        int rc = lookup(component_id, category_id, &c, &index);
        if (rc != TR_OK || !c) return rc;
        std::string text = function_label != nullptr ? function_label : "(no function)";
        if (error == nullptr) {
            text += ": (no error record)";
        } else {
            text += ": error " + std::to_string(error->cu_error_id);
        }
        text += " at ";
        text += file != nullptr ? file : "(no file)";
        text += ":" + std::to_string(line);
        if (error != nullptr) {
            char* raw = nullptr;
            int got = cu_get_errmsg_1(error, &raw);
            // The message buffer is handed over to be released with free. Holding it here releases
            // it on the error path too, and when building the string throws.
            std::unique_ptr<char, decltype(&std::free)> msg(raw, &std::free);
            text += got == 0 && msg ? ": " + std::string(msg.get()) : ": (no message text)";
        }
        return writeText(c, index, text);
    } catch (const std::exception&) {
        return TR_ENOMEM;
    }
}

}  // extern "C"
