// A program run with a pseudo-terminal as its standard input (or a pipe, for the cases that
// need no terminal) and its standard output and error on pipes of their own, so that a test
// can answer its prompts and still see exactly what went to each stream. Waiting is by
// reading: a wait ends when the text shows up or the program closes its standard error.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace credtest {

class PtyProgram {
  public:
    enum class Input { Terminal, Pipe };

    PtyProgram(const std::string& path, const std::vector<std::string>& args,
               Input input = Input::Terminal) {
        int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
        if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return;
        if (input == Input::Terminal) {
            if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        } else if (pipe(inPipe) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            dup2(input == Input::Terminal ? slave_ : inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            closefrom(3);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(126);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
        if (input == Input::Pipe) {
            close(inPipe[0]);
            master_ = inPipe[1];
        }
    }

    ~PtyProgram() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, out_, err_})
            if (fd >= 0) close(fd);
    }

    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    // Reads until standard error holds needle after what earlier waits consumed; false when
    // the program closed standard error first.
    bool waitFor(const std::string& needle) {
        for (;;) {
            size_t at = err.find(needle, consumed_);
            if (at != std::string::npos) {
                consumed_ = at + needle.size();
                return true;
            }
            if (!pump()) return false;
        }
    }

    // Types text at the terminal (or writes it to the input pipe).
    void send(const std::string& text) {
        if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            lost_input_ = true;
    }

    // Ends the input: the terminal hangs up, the pipe closes.
    void closeInput() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    // Reads everything left and answers the exit status (-1 when it did not exit normally).
    int wait() {
        while (pump()) {
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The terminal's settings as the program left them (the parent keeps the other side).
    bool terminalModes(termios* t) const { return slave_ >= 0 && tcgetattr(slave_, t) == 0; }

    // What the terminal itself echoed back (only with echo on would typed text show here).
    std::string echoed() {
        std::string text;
        if (master_ < 0 || slave_ < 0) return text;
        int flags = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        char buf[512];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        fcntl(master_, F_SETFL, flags);
        return text;
    }

    bool started() const { return pid_ > 0 && out_ >= 0; }
    bool lostInput() const { return lost_input_; }

    std::string out, err;

  private:
    // One round of reading both pipes; false once both are closed.
    bool pump() {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        if (poll(fds, 2, -1) < 0) return errno == EINTR;
        readInto(fds[0], out_, out);
        readInto(fds[1], err_, err);
        return out_ >= 0 || err_ >= 0;
    }

    static void readInto(const pollfd& p, int& fd, std::string& text) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int master_ = -1, slave_ = -1, out_ = -1, err_ = -1;
    size_t consumed_ = 0;
    bool exited_ = false;
    bool lost_input_ = false;
};

}  // namespace credtest
