// Sample qz values of every type for the codec's tests: scalars at their edges, NULL and
// empty pointers, and nested structured data with arrays of structured data.
#pragma once

#include <string>
#include <vector>

#include "qz/types.h"

namespace nimba::codec::testing {

// One sample value, owned: freed with qz_value_free when the Sample goes.
struct Sample {
    std::string name;
    qz_data_type_t type;
    qz_value_t value;

    Sample(std::string n, qz_data_type_t t, qz_value_t v) : name(std::move(n)), type(t), value(v) {}
    Sample(Sample&& o) noexcept;
    Sample(const Sample&) = delete;
    Sample& operator=(const Sample&) = delete;
    ~Sample();
};

// Samples covering every type 0 to 22.
std::vector<Sample> allSamples();

// Structured data nested `levels` deep (level 1: an SD of scalars), each level also holding
// an array of SD.
qz_structured_data_t* nestedSd(int levels);

qz_value_t sdValue(qz_structured_data_t* sd);
char* dupString(const char* s);

}  // namespace nimba::codec::testing
