// A fixed run of deterministic mutations of valid encodings through the decoder. Each mutated
// input must either be refused with DecodeError or decode to a value that encodes back to the
// very same bytes. Under the AddressSanitizer build this also shows that no input makes the
// decoder read out of bounds or leak.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qz/codec.h"
#include "qz/values.h"
#include "value_samples.h"

namespace nimba::codec {
namespace {

constexpr int kMutations = 20000;

// Values that make lengths, counts and tags interesting.
const uint32_t kInteresting32[] = {0,
                                   1,
                                   2,
                                   0x7f,
                                   0x80,
                                   0xff,
                                   0x10000,
                                   kMaxElements,
                                   kMaxElements + 1,
                                   kMaxBytes,
                                   kMaxBytes + 1,
                                   0x7fffffff,
                                   kNullLength - 1,
                                   kNullLength};
const uint8_t kInteresting8[] = {0, 1, 0x0b, 0x16, 0x17, 0x7f, 0x80, 0xff};

std::string mutate(std::string s, std::mt19937_64& rng) {
    auto pick = [&rng](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
    int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 8) {
            case 0:  // flip a bit
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << (rng() % 8));
                break;
            case 1:  // an interesting byte
                if (!s.empty()) s[pick(s.size())] = static_cast<char>(kInteresting8[pick(8)]);
                break;
            case 2: {  // an interesting 32-bit value
                if (s.size() < 4) break;
                size_t at = pick(s.size() - 3);
                uint32_t v = kInteresting32[pick(std::size(kInteresting32))];
                for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
                break;
            }
            case 3:  // cut short
                s.resize(pick(s.size() + 1));
                break;
            case 4:  // drop a byte
                if (!s.empty()) s.erase(pick(s.size()), 1);
                break;
            case 5:  // insert a random byte
                s.insert(pick(s.size() + 1), 1, static_cast<char>(rng()));
                break;
            case 6: {  // repeat a run
                if (s.empty()) break;
                size_t at = pick(s.size());
                size_t n = 1 + pick(std::min<size_t>(16, s.size() - at));
                s.insert(at, s.substr(at, n));
                break;
            }
            default:  // a random byte
                if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
                break;
        }
    }
    return s;
}

TEST(CodecMutation, DecoderRefusesOrRoundTrips) {
    std::vector<std::string> seeds;
    for (const auto& s : testing::allSamples()) seeds.push_back(encodeValue(s.type, s.value));
    std::mt19937_64 rng(0x6e696d6261ull);
    int refused = 0;
    int decoded = 0;
    for (int i = 0; i < kMutations; ++i) {
        std::string input = mutate(seeds[rng() % seeds.size()], rng);
        qz_data_type_t t;
        qz_value_t v;
        try {
            decodeValue(input, &t, &v);
        } catch (const DecodeError& e) {
            ASSERT_LE(e.offset(), input.size());
            ++refused;
            continue;
        }
        ++decoded;
        std::string again = encodeValue(t, v);
        qz_value_free(t, v);
        ASSERT_EQ(again, input) << "mutation " << i << " decoded to a value of other bytes";
    }
    // Both outcomes must have happened, or the mutations tested nothing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace nimba::codec
