// The hidden header of a response: a magic word and the tracker of every block and value the
// response owns. The header is the first 16 bytes of the root block, so the response keeps the
// alignment malloc gives.
#include "response_arena.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "qz/values.h"

namespace nimba::mc {

namespace {
constexpr uint64_t kMagic = 0x6d63727370303031ull;  // "mcrsp001"
struct alignas(16) Header {
    uint64_t magic;
    void* tracker;
};
static_assert(sizeof(Header) == 16, "response header");
}  // namespace

// Small pieces are cut from zeroed chunks, so that a response of thousands of resources costs
// a few allocations instead of one per string and array; a large piece gets a block of its own.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kOwnBlock = kChunk / 4;
constexpr size_t kAlign = alignof(std::max_align_t);

struct ResponseArena::Tracker {
    std::vector<void*> blocks;
    std::vector<std::pair<qz_data_type_t, qz_value_t>> values;
    char* chunk = nullptr;  // the free end of the last chunk
    size_t left = 0;
    char* textChunk = nullptr;  // the free end of the last chunk of text
    size_t textLeft = 0;
    ~Tracker() {
        for (auto& [t, v] : values) qz_value_free(t, v);
        for (void* b : blocks) std::free(b);
    }
    void* block(size_t size) {
        void* p = std::calloc(1, size);
        if (p == nullptr) throw std::bad_alloc();
        try {
            blocks.push_back(p);
        } catch (...) {
            std::free(p);
            throw;
        }
        return p;
    }
    // A piece of at least size bytes, aligned for any record; text (strings, no alignment) is
    // cut from chunks of its own, so that a response of many short names packs them.
    void* piece(size_t size) { return cut(size, kAlign, &chunk, &left); }
    char* text(size_t size) { return static_cast<char*>(cut(size, 1, &textChunk, &textLeft)); }

    void* cut(size_t size, size_t align, char** from, size_t* room) {
        size = (std::max<size_t>(size, 1) + align - 1) / align * align;
        if (size > kOwnBlock) return block(size);
        if (size > *room) {
            *from = static_cast<char*>(block(kChunk));
            *room = kChunk;
        }
        void* p = *from;
        *from += size;
        *room -= size;
        return p;
    }
};

ResponseArena::Tracker* ResponseArena::tracker() {
    if (tracker_ == nullptr) tracker_ = new Tracker;
    return tracker_;
}

ResponseArena::~ResponseArena() {
    delete tracker_;
    if (root_ != nullptr) std::free(static_cast<char*>(root_) - sizeof(Header));
}

void* ResponseArena::root(size_t size, size_t n) {
    tracker();
    const size_t bytes = size * (n == 0 ? 1 : n);
    if (root_ == nullptr) {
        void* block = std::calloc(1, sizeof(Header) + bytes);
        if (block == nullptr) throw std::bad_alloc();
        root_ = static_cast<char*>(block) + sizeof(Header);
        rootBytes_ = bytes;
        return root_;
    }
    if (bytes <= rootBytes_) return root_;
    void* block = std::realloc(static_cast<char*>(root_) - sizeof(Header), sizeof(Header) + bytes);
    if (block == nullptr) throw std::bad_alloc();
    root_ = static_cast<char*>(block) + sizeof(Header);
    std::memset(static_cast<char*>(root_) + rootBytes_, 0, bytes - rootBytes_);
    rootBytes_ = bytes;
    return root_;
}

void* ResponseArena::alloc(size_t size) { return tracker()->piece(size); }

void* ResponseArena::grow(void* block, size_t oldSize, size_t newSize) {
    auto* t = tracker();
    if (block == nullptr) return t->block(newSize);
    if (newSize <= oldSize) return block;
    // The tracker's entry follows the block.
    auto it = std::find(t->blocks.rbegin(), t->blocks.rend(), block);
    if (it == t->blocks.rend()) throw std::logic_error("grow: not a block of this response");
    void* p = std::realloc(block, newSize);
    if (p == nullptr) throw std::bad_alloc();
    *it = p;
    std::memset(static_cast<char*>(p) + oldSize, 0, newSize - oldSize);
    return p;
}

char* ResponseArena::str(std::string_view s) {
    char* p = tracker()->text(s.size() + 1);
    std::memcpy(p, s.data(), s.size());
    return p;
}

char* ResponseArena::optStr(const std::optional<std::string>& s) { return s ? str(*s) : nullptr; }

qz_value_t ResponseArena::adopt(wbx::OwnedValue&& v) {
    // A value that points to nothing needs no keeping.
    if (!qz_type_is_pointer(v.type())) return v.release();
    auto* t = tracker();
    // Room for this value before it is released, so that keeping it cannot fail after; grown
    // by doubling, as a response of many resources adopts thousands of values.
    if (t->values.size() == t->values.capacity()) {
        t->values.reserve(std::max<size_t>(16, 2 * t->values.capacity()));
    }
    qz_data_type_t type = v.type();
    qz_value_t raw = v.release();
    t->values.emplace_back(type, raw);
    return raw;
}

void* ResponseArena::release() {
    auto* h = reinterpret_cast<Header*>(static_cast<char*>(root_) - sizeof(Header));
    h->magic = kMagic;
    h->tracker = tracker();
    void* r = root_;
    root_ = nullptr;
    tracker_ = nullptr;
    return r;
}

void ResponseArena::free(void* response) {
    if (response == nullptr) return;
    auto* h = reinterpret_cast<Header*>(static_cast<char*>(response) - sizeof(Header));
    if (h->magic != kMagic) return;
    h->magic = 0;
    delete static_cast<Tracker*>(h->tracker);
    std::free(h);
}

}  // namespace nimba::mc
