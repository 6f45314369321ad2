/* The distributed-information library (libqz_di): the domain daemon publishes the domain's
 * node table and node-group table through it to this host's WBX daemon, which keeps them
 * (durable across its restart) and reaches the nodes of the node table for sessions of the
 * management-domain scope (MC_SESSION_OPTS_DM_SCOPE).
 *
 * A publication is one table object: di_init_table_1 with the operation, rows put in with
 * di_mn_table_entry_1 (node table) or di_ngn_table_entry_1 (node-group table), handed to wbxd
 * with di_refresh_table_1 and released with di_free_table_1. One object holds rows of one
 * table only. Operations:
 *   DI_OP_WHOLE   (1) the rows replace the whole table; di_mn_null_table_1 or
 *                     di_ngn_null_table_1 names the table while it has no row (an empty whole
 *                     table empties it)
 *   DI_OP_ADD     (2) each row is added, or replaces the row of the same key
 *   DI_OP_REMOVE  (4) the row of each key is removed (a node row: its node id, the host NULL
 *                     and both lists empty; a group row: its name, no members)
 *   DI_OP_UPDATE  (8) as DI_OP_ADD
 * The key of a node row is its node id (never 0), of a group row its name.
 *
 * wbxd takes tables only from a local peer that runs as root or as wbxd's own user: no other
 * user can steer the domain's sessions to other addresses.
 *
 * Results: DI_OK, or DI_UNCHANGED from di_refresh_table_1 (the table was handed over and wbxd
 * held those rows already; a success too), or one of the errors below. The calls may be made
 * from several threads at once, each on its own table object. */
#ifndef DI_DI_H
#define DI_DI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t di_table_op_t;
#define DI_OP_WHOLE 1u
#define DI_OP_ADD 2u
#define DI_OP_REMOVE 4u
#define DI_OP_UPDATE 8u

#define DI_OK 0
#define DI_EINVAL 1    /* a bad argument: NULL, an unknown operation, a row that does not fit */
#define DI_ENOMEM 2    /* memory cannot be allocated */
#define DI_ECONNECT 3  /* the WBX daemon cannot be reached */
#define DI_EPERM 4     /* the WBX daemon takes no table from this process's user */
#define DI_EPROTO 5    /* no answer in time, or one that cannot be read */
#define DI_EREFUSED 6  /* the WBX daemon refused the rows (the answer says why; traced) */
#define DI_UNCHANGED 8 /* success: the WBX daemon held these rows already */

typedef struct di_table* di_table_t;

/* Declares this process the distinguished daemon of the domain's tables (the one that
 * publishes them) to wbxd; DI_EPERM when wbxd would take no table from it. */
int di_set_dd_1(void);

/* A new table object for op (DI_OP_*) in *table. */
int di_init_table_1(di_table_op_t op, di_table_t* table);

/* Names the object's table as the node table (respectively the node-group table) while it
 * has no row, so that a whole publication without rows empties it. */
int di_mn_null_table_1(di_table_t table);
int di_ngn_null_table_1(di_table_t table);

/* One row of the node table: node id (not 0), host name, up to 32 names and up to 32
 * dotted-decimal IPv4 addresses. In a removal the host may be NULL and the lists empty. */
int di_mn_table_entry_1(di_table_t table, uint64_t uid, const char* host, const char* const* names,
                        unsigned name_count, const char* const* addresses, unsigned address_count);

/* One row of the node-group table: the group's name and its members' host names (count 0 and
 * NULL for none). */
int di_ngn_table_entry_1(di_table_t table, const char* group, const char* const* hosts,
                         unsigned count);

/* Hands the object's rows to wbxd: DI_OK or DI_UNCHANGED, else an error (the object stays and
 * may be handed over again). */
int di_refresh_table_1(di_table_t table);

/* Releases the object (NULL allowed). */
void di_free_table_1(di_table_t table);

/* ---- platform additions: reading the tables back (wbx domain nodes, wbx domain groups) ---- */

typedef struct di_node_row {
    uint64_t di_uid;
    char* di_host;
    char** di_names;
    uint32_t di_name_count;
    char** di_addresses;
    uint32_t di_address_count;
} di_node_row_t;

typedef struct di_group_row {
    char* di_name;
    char** di_hosts;
    uint32_t di_host_count;
} di_group_row_t;

/* The rows wbxd holds, in key order, as one allocation freed with di_free_rows_1. *published
 * (may be NULL) is 1 when the table was ever published, 0 when wbxd has none yet. Needs the
 * same user as publishing (DI_EPERM otherwise). */
int di_read_node_table_1(di_node_row_t** rows, uint32_t* count, int* published);
int di_read_group_table_1(di_group_row_t** rows, uint32_t* count, int* published);
void di_free_rows_1(void* rows);

#ifdef __cplusplus
}
#endif

#endif
