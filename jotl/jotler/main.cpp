// The jotler command: see jotler.h.
#include "jotler.h"

int main(int argc, char** argv) { return jotlerMain(argc, argv, stdout); }
