// The tests' message table (test_messages.cpp), also built into the catalog "CUTEST.cat".
#pragma once

#define CUTEST_CATALOG "CUTEST.cat"
#define CUTEST_SET 3
#define CUTEST_COUNT 8

extern "C" const char* const cu_mesgtbl_CUTEST_set[CUTEST_COUNT];
