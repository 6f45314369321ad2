// ptnpoll, the console's partition poll: writes the three lists of the simulated console under
// the root's "/tmp", one name a line, each file placed whole (mode 0644, through a new file and
// a rename, so no link planted at a list's name is ever followed):
//   "/tmp/actptnlist.txt"  the partition names ("<LParID>*<MTMS>") of the active partitions
//   "/tmp/ptnlist.txt"     the partition names of every partition
//   "/tmp/ceclist.txt"     the machines' MTMS names
// Exit 0. With the fault "ptnpoll fail <status>" it writes three empty lists (a poll that broke
// half-way) and exits with that status. Each run appends its status to ptnpoll.log. Arguments
// are not read.
#include <cstdio>
#include <exception>
#include <string>

#include "console_state.h"
#include "cu/root.h"

int main() {
    try {
        const simconsole::State s = simconsole::load();
        std::string active, all, machines;
        if (!s.poll.fail) {
            for (const simconsole::Machine& m : s.machines) {
                machines += m.mtms + "\n";
                for (const simconsole::Partition& p : m.partitions) {
                    const std::string name = simconsole::State::partitionName(m.mtms, p.lparId);
                    all += name + "\n";
                    if (p.active) active += name + "\n";
                }
            }
        }
        simconsole::placeText(nimba::rooted("/tmp/actptnlist.txt"), active, 0644);
        simconsole::placeText(nimba::rooted("/tmp/ptnlist.txt"), all, 0644);
        simconsole::placeText(nimba::rooted("/tmp/ceclist.txt"), machines, 0644);
        const int status = s.poll.fail ? s.poll.status : 0;
        if (FILE* log = std::fopen((simconsole::consoleDir() + "/ptnpoll.log").c_str(), "a")) {
            std::fprintf(log, "%d\n", status);
            std::fclose(log);
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ptnpoll: %s\n", e.what());
        return 2;
    }
}
