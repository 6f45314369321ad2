// String lists: singly linked lists of owned strings, in insertion order. Elements and their
// strings are malloc'ed; whoever holds the head pointer owns the whole list and frees it with
// freestrlst. An empty list is NULL. Strings are compared with strcmp (case matters). No
// function takes a lock: a list is used by one thread at a time or under its owner's mutex.
#pragma once

extern "C" {

struct strent {
    char* name;    // the element's own copy of its string
    strent* next;  // the next element, NULL at the tail
};

// A new element holding a copy of s, next NULL; NULL when s is NULL or memory runs out.
strent* createstrent(const char* s);

// Links elem behind the last element of list. Does nothing when list is NULL (the caller
// then still owns elem).
void addstrtolst(strent* list, strent* elem);

// 0 when an element equals s; otherwise appends a copy of s and returns 1; -1 when list is
// NULL (or s is NULL) or the new element cannot be made.
int addstrifuniqtolist(const char* s, strent* list);

// 1 when an element equals s, else 0 (also for an empty list or a NULL s).
int checkstrinlist(const char* s, const strent* list);

// Frees every element and its string. NULL is allowed.
void freestrlst(strent* list);

// A new list of the pieces of s between separators, in order: "a*b" gives a, b; "a**b"
// gives a, "", b; "*a" gives "", a; one trailing separator adds nothing ("a*" gives a) but
// two give one empty last piece ("a**" gives a, ""). NULL for a NULL or empty s, and when
// memory runs out (nothing is then left allocated).
strent* parsestr(const char* s, char sep);

}  // extern "C"
