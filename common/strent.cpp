// String lists (see strent.h): malloc'ed elements holding strdup'ed strings; appending walks
// to the tail, since a list keeps neither a count nor a tail pointer.
#include "strent.h"

#include <cstdlib>
#include <cstring>

namespace {

// Builds, extends, searches and frees chains of heap elements that each own a copy of their text.
// Elements are created in one place, makeElement, which takes a length so that parsestr can copy a
// piece out of the middle of a longer string. The uniqueness call searches first and then creates
// and links, while parsestr keeps its own tail and so avoids walking the list for each piece.
strent* makeElement(const char* s, size_t len) {
    auto* e = static_cast<strent*>(malloc(sizeof(strent)));
    if (e == nullptr) return nullptr;
    e->name = strndup(s, len);
    e->next = nullptr;
    if (e->name == nullptr) {
        free(e);
        return nullptr;
    }
    return e;
}

strent* tailOf(strent* list) {
    while (list->next != nullptr) list = list->next;
    return list;
}

}  // namespace

extern "C" strent* createstrent(const char* s) {
    if (s == nullptr) return nullptr;
    return makeElement(s, strlen(s));
}

extern "C" void addstrtolst(strent* list, strent* elem) {
    if (list == nullptr || elem == nullptr) return;
    tailOf(list)->next = elem;
}

extern "C" int addstrifuniqtolist(const char* s, strent* list) {
    // A NULL list is refused here because an empty list has no head to append to, and the caller's
    // pointer could not be updated.
    if (list == nullptr || s == nullptr) return -1;
    if (checkstrinlist(s, list)) return 0;
    strent* e = createstrent(s);
    if (e == nullptr) return -1;
    addstrtolst(list, e);
    return 1;
}

extern "C" int checkstrinlist(const char* s, const strent* list) {
    if (s == nullptr) return 0;
    for (; list != nullptr; list = list->next) {
        if (strcmp(list->name, s) == 0) return 1;
    }
    return 0;
}

extern "C" void freestrlst(strent* list) {
    while (list != nullptr) {
        // next is read before the element is freed, since the element's memory is gone afterwards.
        strent* next = list->next;
        free(list->name);
        free(list);
        list = next;
    }
}

extern "C" strent* parsestr(const char* s, char sep) {
    if (s == nullptr || *s == '\0') return nullptr;
    strent* head = nullptr;
    strent* tail = nullptr;
    const char* rest = s;
    while (*rest != '\0') {
        // strchr would find the terminator for a '\0' separator, and found + 1 would then step
        // past the end of s; such a separator therefore gives the whole string as one piece.
        const char* found = sep != '\0' ? strchr(rest, sep) : nullptr;
        size_t len = found ? static_cast<size_t>(found - rest) : strlen(rest);
        strent* e = makeElement(rest, len);
        if (e == nullptr) {
            // Out of memory: hand back nothing rather than a list missing pieces.
            freestrlst(head);
            return nullptr;
        }
        if (tail == nullptr) {
            head = e;
        } else {
            tail->next = e;
        }
        tail = e;
        if (found == nullptr) break;
        rest = found + 1;
    }
    return head;
}
