// The memory of one response or event handed to a libqz_mc caller. Everything a response points
// to (strings, handle lists, attribute values, structured data) is recorded in one tracker that
// sits in a hidden header just before the response itself, so that mc_free_response_1(response)
// releases all of it at once and nothing else needs to know the response's type. Small pieces
// (strings, attribute lists) are cut from zeroed chunks of 64 KiB, so that a response of many
// resources costs a few allocations; values that point to nothing are not tracked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qz/types.h"
#include "wbx/wire.h"

namespace nimba::mc {

class ResponseArena {
  public:
    ResponseArena() = default;
    ~ResponseArena();  // frees everything unless release() handed it over
    ResponseArena(const ResponseArena&) = delete;
    ResponseArena& operator=(const ResponseArena&) = delete;

    // The response itself: n zeroed records of size bytes each (n may be 0: one record's worth
    // is still allocated so that the caller gets a pointer to free). Call once. Throws
    // std::bad_alloc.
    void* root(size_t size, size_t n);
    // Zeroed memory owned by the response.
    void* alloc(size_t size);
    char* str(std::string_view s);
    char* optStr(const std::optional<std::string>& s);
    // Takes ownership of a value; it is freed with the response.
    qz_value_t adopt(wbx::OwnedValue&& v);

    // Hands the response to the caller; the arena forgets it.
    void* release();

    // Frees a released response (NULL allowed; a pointer that is not a response is ignored).
    static void free(void* response);

  private:
    struct Tracker;
    Tracker* tracker();
    Tracker* tracker_ = nullptr;
    void* root_ = nullptr;
};

}  // namespace nimba::mc
