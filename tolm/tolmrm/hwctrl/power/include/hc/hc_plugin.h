/* The power plug-in interface: the contract between the hardware daemon (XELO.VESKRMd) and
 * every power plug-in, one shared library per power method ("lib<method>_power.so" in the
 * plug-in directory "/opt/nimba/lib"). A plug-in exports three functions and, optionally, one
 * int; the daemon hands it request records (hwc) holding per-node command records (cmd_t) and
 * receives power events through callbacks it registered.
 *
 * Entry points. Plain C functions exported under their own names:
 *   int hc_init(void)                       0 ready, anything else failure. Called once per
 *                                           load; a process may call it several times and the
 *                                           plug-in counts the calls.
 *   int hc_action(char* action, hwc* req)   runs the action for every command of req against
 *                                           the control point named by req->hcp_hostname and
 *                                           leaves each node's outcome in its command. The
 *                                           daemon does not use the return value.
 *   int hc_cleanup(void)                    undoes one hc_init; at zero the plug-in closes its
 *                                           connections. The return value is not used.
 *   int events_supported                    optional data: non-zero when the plug-in delivers
 *                                           connection-lost, reconnect and node-power-changed
 *                                           events (the daemon then does not poll
 *                                           periodically); absent or 0: no events. Read once,
 *                                           right after the library is loaded.
 * The daemon refuses a library that lacks any of the three functions. No entry point lets a
 * C++ exception escape: each catches everything and answers with its result or with an error
 * in the commands.
 *
 * Loading. The daemon opens a plug-in with RTLD_NOW | RTLD_NODELETE: the library is never
 * unmapped, so code that a Java virtual machine or a thread still refers to stays valid, and
 * its constructors run once per process however often it is loaded. Its static state survives
 * the last hc_cleanup; a later hc_init starts from it again.
 *
 * Memory.
 *   - Requests. The daemon allocates every request it sends with malloc: the hwc, each cmd_t
 *     and its own copies of the strings in them (the "unregister" request may live on the
 *     daemon's stack). The plug-in writes only result, error and action_info of the commands,
 *     and keeps no pointer into a request after hc_action returns. From a registration it
 *     keeps the values of cb_func and cb_context and its own copy of what it needs of
 *     hcp_hostname.
 *   - Answers. error is a record made with the family's error packaging (cu_pkg_error_1);
 *     action_info is a text allocated with malloc. After every call the daemon releases, for
 *     every command of the request, error with cu_rel_error_1 and action_info with free, then
 *     frees its own strings, each cmd_t, the hwc and its hcp_hostname. A plug-in that writes
 *     error or action_info into a command that already holds one (the daemon sends
 *     "registerNodePowerChanged" on the commands its "query" filled) releases the old one
 *     first.
 *   - Events. For an event the plug-in builds the hwc and the cmd_t itself; they are valid
 *     only while the callback runs, and the callback neither keeps nor frees them.
 *
 * Threads.
 *   - The daemon calls hc_action from several threads at the same time, also for the same
 *     control point (polls, retries, class actions, registrations), without serialising them:
 *     the plug-in serialises what needs it. hc_init and hc_cleanup come on any daemon thread.
 *   - Callbacks run on the plug-in's own threads, under the plug-in's own event lock, one at a
 *     time. A callback never calls into the plug-in; the daemon takes none of its locks around
 *     a call of the plug-in, so a callback may take them.
 *   - When "unregister" for a control point, or the last hc_cleanup, returns, no callback with
 *     a context registered for it is running or will run: the daemon may then destroy what the
 *     context points to.
 *   - Every call returns within a bounded time, so that a stalled control point cannot hold
 *     the daemon (its initial poll, and with it the daemon's start) for ever. The bound is
 *     the setting HC_CALL_TIMEOUT_MS (milliseconds, from the environment; default
 *     HC_CALL_TIMEOUT_DEFAULT_MS); a command not answered by then gets an error.
 *
 * Actions (case-sensitive) and what the daemon relies on in the answers:
 *   "query"                     one command per node (hostname, target_name): error NULL and
 *                               action_info exactly "on" or "off" gives the power state;
 *                               anything else counts as unknown.
 *   "registerNodePowerChanged"  after a "query", on the same commands; cb_func is the daemon's
 *                               node-power-changed callback: per command, error NULL and
 *                               result 0 means registered.
 *   "registerConnectionLost",   one empty command; cb_context is the daemon's control point:
 *   "registerReconnect"         the first command's error, when set, is traced.
 *   "unregister"                one empty command; drops every registration of the control
 *                               point.
 *   any other text              a class action's action code, one command per node: result,
 *                               error and action_info are answered to the client.
 * Per control point (per distinct hcp_hostname) the plug-in keeps the callback and context of
 * the latest registration of each kind; a later registration of the same kind replaces them.
 *
 * Events (hwc built by the plug-in; cb_context as registered; hcp_hostname exactly as it
 * came in the registering request):
 *   node power changed  one command: target_name the identifier under which the node was
 *                       registered (its control-point node id or its MTMS text), action_info
 *                       the new state text ("on", "off", or another text for unknown);
 *                       hostname may be NULL.
 *   connection lost     no command (cmd_list NULL).
 *   reconnect           no command.
 * The callback's result is ignored.
 *
 * Layout. The field order is fixed; records are laid out naturally for the machine (on x86-64:
 * hwc 40 bytes, cmd_t 56, checked below). */
#ifndef HC_HC_PLUGIN_H
#define HC_HC_PLUGIN_H

#include <stddef.h>

#include "cu/cu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hwc hwc;
typedef struct cmd_t cmd_t;

/* A registration's callback; called with an event record, its result is ignored. */
typedef int (*hc_callback_t)(hwc* event);

/* The per-node command record. */
struct cmd_t {
    char* hostname;    /* daemon: the node's host name (NULL in events of some plug-ins) */
    char* target_name; /* daemon: the node's id at the control point, or its MTMS text;
                        * plug-in in an event: the identifier the control point reported */
    char* action_args; /* daemon: further arguments of a class action; NULL otherwise */
    int result;        /* plug-in: 0 success, anything else failure */
    cu_error_t* error; /* plug-in: the error of a failed command; NULL on success */
    char* action_info; /* plug-in: result text, malloc'd ("on"/"off" for a query); in an
                        * event the new state text */
    cmd_t* cmd_next;   /* daemon: the next command; NULL ends the list */
};

/* The request record. */
struct hwc {
    char* hcp_hostname;    /* the control point's name (or a class action's name list, names
                            * separated by commas); in an event, as registered */
    int poll_marker;       /* 1 in the requests the periodic and initial polls build, else 0;
                            * not interpreted by plug-ins */
    int debug;             /* non-zero: trace this request */
    void* cb_context;      /* a registration's context, handed back unchanged in its events */
    hc_callback_t cb_func; /* a registration's callback */
    cmd_t* cmd_list;       /* the first command; NULL in events without a node */
};

/* The entry points' types, as the daemon looks them up. */
typedef int (*hc_init_t)(void);
typedef int (*hc_action_t)(char* action, hwc* request);
typedef int (*hc_cleanup_t)(void);

/* The exported names. */
#define HC_SYM_INIT "hc_init"
#define HC_SYM_ACTION "hc_action"
#define HC_SYM_CLEANUP "hc_cleanup"
#define HC_SYM_EVENTS "events_supported"

/* Actions the daemon sends. */
#define HC_ACTION_QUERY "query"
#define HC_ACTION_REG_NODE_POWER "registerNodePowerChanged"
#define HC_ACTION_REG_CONN_LOST "registerConnectionLost"
#define HC_ACTION_REG_RECONNECT "registerReconnect"
#define HC_ACTION_UNREGISTER "unregister"

/* Power state texts of a query answer and of a node-power-changed event. */
#define HC_STATE_ON "on"
#define HC_STATE_OFF "off"

/* The bound on every call of a plug-in. */
#define HC_CALL_TIMEOUT_SETTING "HC_CALL_TIMEOUT_MS"
#define HC_CALL_TIMEOUT_DEFAULT_MS 30000

/* What a plug-in defines (it need not include these declarations, but doing so checks its
 * definitions against the contract). HC_EXPORT keeps them visible in a library built with
 * hidden visibility. */
#define HC_EXPORT __attribute__((visibility("default")))
HC_EXPORT int hc_init(void);
HC_EXPORT int hc_action(char* action, hwc* request);
HC_EXPORT int hc_cleanup(void);
HC_EXPORT extern int events_supported;

#ifdef __cplusplus
}
#define HC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define HC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(__x86_64__)
HC_STATIC_ASSERT(offsetof(hwc, hcp_hostname) == 0 && offsetof(hwc, poll_marker) == 8 &&
                     offsetof(hwc, debug) == 12 && offsetof(hwc, cb_context) == 16 &&
                     offsetof(hwc, cb_func) == 24 && offsetof(hwc, cmd_list) == 32 &&
                     sizeof(hwc) == 40,
                 "hwc layout");
HC_STATIC_ASSERT(offsetof(cmd_t, hostname) == 0 && offsetof(cmd_t, target_name) == 8 &&
                     offsetof(cmd_t, action_args) == 16 && offsetof(cmd_t, result) == 24 &&
                     offsetof(cmd_t, error) == 32 && offsetof(cmd_t, action_info) == 40 &&
                     offsetof(cmd_t, cmd_next) == 48 && sizeof(cmd_t) == 56,
                 "cmd_t layout");
#endif

#endif /* HC_HC_PLUGIN_H */
