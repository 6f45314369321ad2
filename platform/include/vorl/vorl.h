/* The subsystem controller's request (libvorl): ask a subsystem of a host to do something,
 * such as the WBX subsystem "qzwbx" re-reading its access-control file (refresh) or a
 * resource-manager daemon stopping. */
#ifndef VORL_VORL_H
#define VORL_VORL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORL_HOST_LEN 256      /* host name buffer; "" is the local host */
#define VORL_SUBSYS_LEN 30     /* subsystem name buffer */
#define VORL_OBJNAME_LEN 30    /* object name inside a request */

#define VORL_OBJ_SUBSYSTEM 17  /* the request's object: a subsystem */
#define VORL_ACTION_STOP 2     /* stop the subsystem */
#define VORL_ACTION_REFRESH 5  /* re-read its configuration */

/* A request: 38 bytes, zero-filled where not set. */
struct vorl_request {
    uint16_t object;
    uint16_t action;
    uint16_t parm1;
    uint16_t parm2;
    char object_name[VORL_OBJNAME_LEN];
};

/* Send one request to a subsystem and wait for its answer.
 *   host          VORL_HOST_LEN bytes, "" for the local host
 *   subsystem     VORL_SUBSYS_LEN bytes, e.g. "qzwbx"
 *   pid           0: whichever process serves the subsystem
 *   request       the request
 *   reply_len     in: the reply buffer's size; out: the bytes of reply written
 *   reply         the reply buffer (a text, NUL-terminated when it fits)
 *   start_flag    0
 *   continuation  in/out continuation word (3 for a single request)
 * Returns 0 when the subsystem accepted the request, non-zero otherwise. */
int vorlsrqt(char* host, char* subsystem, int pid, struct vorl_request* request,
             int* reply_len, char* reply, int start_flag, int* continuation);

#ifdef __cplusplus
}
static_assert(sizeof(struct vorl_request) == 38, "a subsystem request is 38 bytes");
#endif

#endif
