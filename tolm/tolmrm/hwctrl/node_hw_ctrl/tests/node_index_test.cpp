// NodeIndex against a plain model of its rows: after every put and removal, a look-up by
// Hostname answers the earliest row holding that name, through renames, names many rows share
// and removals that empty runs of its table; a batch look-up answers as the single ones.
#include "hwctrl/node_hw_ctrl/node_index.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

qz_resource_handle_t handleOf(int row) {
    qz_resource_handle_t h{};
    h.header = 1;
    h.id[0] = static_cast<unsigned char>(row >> 8);
    h.id[1] = static_cast<unsigned char>(row);
    return h;
}

TEST(NodeIndex, LookupsByHostnameFollowEveryPutAndRemoval) {
    // (rows, distinct names, steps): few names for many rows share them; many names grow and
    // empty the table.
    for (const auto& [rows, names, steps] :
         std::vector<std::tuple<int, int, int>>{{8, 3, 400}, {16, 16, 20000}, {300, 200, 6000}, {2000, 5000, 20000}}) {
        SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(names) + " names");
        std::mt19937 random(static_cast<unsigned>(rows));
        node_hw_ctrl::NodeIndex index;
        // The model: each row's name and the order it was first put in.
        std::map<int, std::pair<std::string, uint64_t>> model;
        uint64_t order = 0;
        auto earliest = [&](const std::string& host) -> std::optional<int> {
            std::optional<int> best;
            for (const auto& [row, v] : model)
                if (v.first == host && (!best || v.second < model[*best].second)) best = row;
            return best;
        };
        for (int step = 0; step < steps; ++step) {
            const int row = static_cast<int>(random() % rows);
            const std::string host = "n" + std::to_string(random() % names);
            if (random() % 3 == 0) {
                index.remove(handleOf(row));
                model.erase(row);
            } else {
                node_hw_ctrl::NodeIndex::Values v;
                v.hostname = host;
                index.put(handleOf(row), v);
                auto it = model.find(row);
                if (it == model.end())
                    model[row] = {host, order++};
                else
                    it->second.first = host;
            }
            // The name just used and one other.
            for (const std::string& look : {host, "n" + std::to_string(random() % names)}) {
                const std::optional<int> want = earliest(look);
                const std::optional<qz_resource_handle_t> got = index.byHostname(look);
                ASSERT_EQ(got.has_value(), want.has_value()) << "step " << step << " " << look;
                if (want) {
                    const qz_resource_handle_t h = handleOf(*want);
                    ASSERT_EQ(memcmp(&*got, &h, sizeof h), 0) << "step " << step << " " << look;
                }
            }
        }
        // Every name at the end, one by one and in one batch.
        std::vector<std::string> all;
        for (int n = 0; n < names; ++n) all.push_back("n" + std::to_string(n));
        std::vector<std::optional<node_hw_ctrl::NodeIndex::Control>> batch;
        index.controlsByHostname(all, batch);
        ASSERT_EQ(batch.size(), all.size());
        for (size_t n = 0; n < all.size(); ++n) {
            const std::optional<int> want = earliest(all[n]);
            ASSERT_EQ(index.byHostname(all[n]).has_value(), want.has_value()) << all[n];
            ASSERT_EQ(batch[n].has_value(), want.has_value()) << all[n];
            if (want) {
                const qz_resource_handle_t h = handleOf(*want);
                ASSERT_EQ(memcmp(&batch[n]->handle, &h, sizeof h), 0) << all[n];
            }
        }
    }
}

}  // namespace
