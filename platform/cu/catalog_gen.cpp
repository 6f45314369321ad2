// Build-time generator of a message catalog source: links one built-in message table
// (CATALOG_TABLE, CATALOG_COUNT entries, set CATALOG_SET) and writes it in the form gencat
// reads, every text quoted and escaped so that it comes back from catgets byte for byte.
// Entry 0 is reserved and never written; NULL and empty entries are left out, so the
// built-in default stays in force for them. Used by nimba_add_catalog (cmake/nimba_catalog.cmake).
#include <stdio.h>

#include <string>

extern "C" const char* const CATALOG_TABLE[];

namespace {

std::string quoted(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        switch (*p) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (*p < 0x20 || *p == 0x7f) {
                    char oct[8];
                    snprintf(oct, sizeof oct, "\\%03o", *p);
                    out += oct;
                } else {
                    out.push_back(static_cast<char>(*p));
                }
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <catalog source to write>\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "w");
    if (f == nullptr) {
        perror(argv[1]);
        return 1;
    }
    fprintf(f, "$ Generated from the built-in table %s; do not edit.\n", CATALOG_TABLE_NAME);
    fprintf(f, "$quote \"\n$set %d\n", CATALOG_SET);
    for (int i = 1; i < CATALOG_COUNT; ++i) {
        const char* text = CATALOG_TABLE[i];
        if (text == nullptr || text[0] == '\0') continue;
        fprintf(f, "%d %s\n", i, quoted(text).c_str());
    }
    if (fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
