// credkeep, the credential store command (see credkeep.h).
#include "credkeep.h"

int main(int argc, char** argv) { return CredKeep::main(argc, argv); }
