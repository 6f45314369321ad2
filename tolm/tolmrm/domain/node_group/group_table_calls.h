// The distributed-information library's calls for the node-group table, behind one object:
// the class is made with the product's calls; the tests pass a fake that records each table
// operation and refuses on request. The calls are the library's own, one to one:
//
//   initTable     di_init_table_1(op, &table): 0 and a table for that operation, else a code
//   putGroup      di_ngn_table_entry_1(table, group, hosts, count): 0 or a code
//   refreshTable  di_refresh_table_1(table): hands the table to WBX; 0 and 8 mean success
//   freeTable     di_free_table_1(table)
//
// Operations: 1 the whole table, 2 add or replace one row, 4 remove one row, 8 update one row.
//
// Threads: the class calls it from every request thread, its schedule and the node table's
// threads, one table object per publication; an implementation is safe for concurrent use.
#pragma once

#include <memory>

enum GroupTableOp : int {
    kGroupTableAll = 1,
    kGroupTableAdd = 2,
    kGroupTableRemove = 4,
    kGroupTableUpdate = 8,
};

// The refresh result that also means success.
inline constexpr int kGroupTableRefreshedToo = 8;

class GroupTableCalls {
  public:
    virtual ~GroupTableCalls();

    // The product's calls, shared by the process.
    static std::shared_ptr<GroupTableCalls> product();

    virtual int initTable(int op, void** table) = 0;
    virtual int putGroup(void* table, const char* groupName, char** hostNames, unsigned count) = 0;
    virtual int refreshTable(void* table) = 0;
    virtual void freeTable(void* table) = 0;
};
