// Memory that decoded values are read into (codec::ValueMemory) and that frees them all at once
// when it goes, as a client's response does: for tests of the readers that take such memory.
#pragma once

#include <cstdlib>
#include <new>
#include <vector>

#include "qz/codec.h"

namespace nimba::testing {

class WholeMemory final : public codec::ValueMemory {
  public:
    WholeMemory() = default;
    WholeMemory(const WholeMemory&) = delete;
    WholeMemory& operator=(const WholeMemory&) = delete;
    ~WholeMemory() {
        for (void* p : blocks_) std::free(p);
    }
    void* allocate(size_t size) override {
        void* p = std::calloc(1, size);
        if (p == nullptr) throw std::bad_alloc();
        blocks_.push_back(p);
        return p;
    }

  private:
    std::vector<void*> blocks_;
};

}  // namespace nimba::testing
