// `wbx domain nodes|groups` (see domain_command.h).
#include "domain_command.h"

#include <cinttypes>
#include <cstdio>

#include "cu/cu.h"
#include "di/di.h"
#include "value_text.h"

namespace nimba::wbxcli {

namespace {

// Joins n strings: a and b give a,b as text and ["a", "b"] as JSON. With n 0 the result is an
// empty string or [], and v is not read. The entries pass through jsonString or plainString one by
// one, before the separators are added.
std::string list(char** v, uint32_t n, bool json) {
    std::string s = json ? "[" : "";
    for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) s += json ? ", " : ",";
        s += json ? jsonString(v[i]) : plainString(v[i]);
    }
    return json ? s + "]" : s;
}

// Returns the exit status 1, so that a caller can report and leave in one statement.
int failed(const std::string& what, int rc) {
    std::fprintf(stderr, "wbx: %s: %s (error %d)\n", what.c_str(), messageText(lastError()).c_str(),
                 rc);
    return 1;
}

}  // namespace

int domainCommand(const std::string& which, bool json) {
    int published = 0;
    if (which == "nodes") {
        di_node_row_t* rows = nullptr;
        uint32_t n = 0;
        if (int rc = di_read_node_table_1(&rows, &n, &published); rc != DI_OK) {
            return failed("reading the domain's node table", rc);
        }
        // A table that was never published is not a failure: the loop below prints no line for an
        // empty one and the status stays 0. The notice is left out with --json, where a reader
        // expects nothing but objects.
        if (!published && !json) std::printf("(the node table was never published)\n");
        for (uint32_t i = 0; i < n; ++i) {
            const di_node_row_t& r = rows[i];
            if (json) {
                // The 64-bit id is written as a quoted string of 16 hex digits, since many JSON
                // readers keep numbers as doubles and would round ids above 2^53.
                std::printf("{\"id\": \"0x%016" PRIx64
                            "\", \"host\": %s, \"names\": %s, "
                            "\"addresses\": %s}\n",
                            r.di_uid, jsonString(r.di_host).c_str(),
                            list(r.di_names, r.di_name_count, true).c_str(),
                            list(r.di_addresses, r.di_address_count, true).c_str());
            } else {
                std::printf("0x%016" PRIx64 "\t%s\t%s\t%s\n", r.di_uid,
                            plainString(r.di_host).c_str(),
                            list(r.di_names, r.di_name_count, false).c_str(),
                            list(r.di_addresses, r.di_address_count, false).c_str());
            }
        }
        // The loop above borrows the strings inside the rows, so they are freed only after the
        // last line is printed.
        di_free_rows_1(rows);
        return 0;
    }
    if (which == "groups") {
        di_group_row_t* rows = nullptr;
        uint32_t n = 0;
        if (int rc = di_read_group_table_1(&rows, &n, &published); rc != DI_OK) {
            return failed("reading the domain's node-group table", rc);
        }
        if (!published && !json) std::printf("(the node-group table was never published)\n");
        for (uint32_t i = 0; i < n; ++i) {
            const di_group_row_t& r = rows[i];
            if (json) {
                std::printf("{\"group\": %s, \"members\": %s}\n", jsonString(r.di_name).c_str(),
                            list(r.di_hosts, r.di_host_count, true).c_str());
            } else {
                std::printf("%s\t%s\n", plainString(r.di_name).c_str(),
                            list(r.di_hosts, r.di_host_count, false).c_str());
            }
        }
        di_free_rows_1(rows);
        return 0;
    }
    std::fprintf(stderr, "wbx: domain nodes or domain groups, not domain %s\n", which.c_str());
    return 2;
}

}  // namespace nimba::wbxcli
