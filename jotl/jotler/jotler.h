// jotler: records one entry through the logging library from its command line, so that
// scripts write the same audit-log entries as the daemons. jotlerMain is the whole command
// (main.cpp only calls it), so the tests can run it in-process.
#pragma once

#include <stdio.h>

// Runs the command with its arguments and writes what it prints to out (standard output for
// the real command). Answers the exit status: 0, the library's result code, or 200 for invalid
// arguments.
int jotlerMain(int argc, char** argv, FILE* out);

// True when a message text holds no conversion other than %s, %N$s with N from 1 to 9, and
// %%, with at most nine plain %s and not both kinds: such a text can be formatted with the nine
// text arguments the command passes, and nothing else. A %s may carry flags ("-+ #0'"), a width
// and a precision, each at most 511 (the longest text of an entry); never a '*', which would
// read a number from the field arguments, nor a length modifier.
bool jotlerTextIsSafe(const char* text);
