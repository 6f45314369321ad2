// A program the logging library's end-to-end tests start: it waits until the file named by its
// first argument exists (so that several children start their work at the same moment), then
// opens a logging environment, writes the entries its further arguments name, closes it, and
// ends with the first failing result (0 when everything succeeded).
//   jotl_e2e_child <start file> [text ...]
#include <stdio.h>
#include <unistd.h>

#include "jotl.h"

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    while (access(argv[1], F_OK) != 0) usleep(100);
    qz_jotl_ptr env = nullptr;
    int rc = jotl_init(&env, "CHILD", "nimba", JOTL_MESSAGE_CATALOG, JOTL_MESSAGE_SET);
    if (rc != JOTL_SUCCESS) return rc;
    for (int i = 2; i < argc && rc == JOTL_SUCCESS; ++i)
        rc = jotl_rec(env, __FILE__, __LINE__, "child", JOTL_INFO_MSG, 999, "%s", argv[i]);
    jotl_fini(env);
    return rc;
}
