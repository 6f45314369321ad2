// The simulator's control socket: <root>/var/simnodes/<name>.ctl (mode 0600 in a directory of
// mode 0700, so only the simulator's user or root controls it). One request line, one answer
// line, in the words of simsp's line protocol (sp_words.h): "OK ..." or "ERR <text>". Each
// connection is served on a thread of its own, so a long request (every node asking at once)
// holds up no other. The requests are listed in README.md.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "cu/thread_annotations.h"
#include "line_socket.h"
#include "node.h"
#include "node_requests.h"

namespace simnodes {

class NodeControl {
  public:
    // onStop is called (on a control thread) after STOP was answered. The nodes' default node
    // ids follow their places, counted from `numbered` (the number of the first node less 1).
    NodeControl(std::string simulator, std::vector<std::shared_ptr<Node>> nodes,
                ServerContact server, std::function<void()> onStop, size_t numbered = 0);
    ~NodeControl();
    NodeControl(const NodeControl&) = delete;
    NodeControl& operator=(const NodeControl&) = delete;

    // Binds the socket (replacing one that no simulator answers on) and starts serving;
    // throws std::runtime_error when another simulator of the name answers there.
    void start();
    void stop() EXCLUDES(mutex_);

    // The answer to one request.
    std::vector<std::string> answer(const std::vector<std::string>& words, bool* stop);

  private:
    void loop() EXCLUDES(mutex_);
    void serve(int fd);
    std::shared_ptr<Node> find(const std::string& name) const;
    std::vector<std::string> manageAll(const std::vector<std::string>& words);
    // TRUST, ENTRY, SYNCANSWER, SYNCSEEN: the nodes' XELO.ManagementServer entries.
    std::vector<std::string> entryRequest(const std::vector<std::string>& words);

    const std::string simulator_;
    const std::vector<std::shared_ptr<Node>> nodes_;
    const ServerContact server_;
    const std::function<void()> onStop_;
    const size_t numbered_;
    std::string path_;
    int listenFd_ = -1;
    simsp::Wakeup stopping_;
    std::thread thread_;
    nimba::Mutex mutex_;
    std::vector<std::thread> servers_ GUARDED_BY(mutex_);
    std::vector<int> fds_ GUARDED_BY(mutex_);
};

}  // namespace simnodes
