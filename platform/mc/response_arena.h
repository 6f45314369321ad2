// The memory of one response or event handed to a libqz_mc caller. Everything a response points
// to (strings, handle lists, attribute values, structured data) is recorded in one tracker that
// sits in a hidden header just before the response itself, so that mc_free_response_1(response)
// releases all of it at once and nothing else needs to know the response's type. Small pieces
// (strings, attribute lists) are cut from zeroed chunks of 64 KiB, so that a response of many
// resources costs a few allocations; values that point to nothing are not tracked. Records whose
// number is known only when the answer is complete (one per resource, one per action element)
// grow in place with realloc, which moves a large block by its pages instead of copying it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qz/codec.h"
#include "qz/types.h"
#include "wbx/wire.h"

namespace nimba::mc {

// Values decoded from an answer (codec::ValueMemory) are made in the arena's chunks too.
class ResponseArena final : public codec::ValueMemory {
  public:
    ResponseArena() = default;
    ~ResponseArena();  // frees everything unless release() handed it over
    ResponseArena(const ResponseArena&) = delete;
    ResponseArena& operator=(const ResponseArena&) = delete;

    // The response itself: n zeroed records of size bytes each (n may be 0: one record's worth
    // is still allocated so that the caller gets a pointer to free). Called again with the same
    // size and a larger n, it grows the response to n records: those there are kept, the new
    // ones zeroed, and the response may move (a large one moves without being copied), so that
    // records whose number is known only at the end are written in place as they come. Throws
    // std::bad_alloc (the response as it was stays).
    void* root(size_t size, size_t n);
    // Zeroed memory owned by the response.
    void* alloc(size_t size);
    void* allocate(size_t size) override { return alloc(size); }
    // A block of its own owned by the response, grown from oldSize to newSize bytes in the same
    // way (block NULL and oldSize 0: a new one): the bytes past oldSize are zeroed, the block
    // may move. Throws std::bad_alloc (the block as it was stays).
    void* grow(void* block, size_t oldSize, size_t newSize);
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
    size_t rootBytes_ = 0;  // the records' bytes of root_
};

}  // namespace nimba::mc
