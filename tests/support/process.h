// A program of ours run as a child process by a test: its standard output and error collected
// as they come, every wait bounded, and the child killed if the test leaves it running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qv::test {

class Process {
  public:
    // argv[0] is the program's path. env: NAME=VALUE entries that replace the test's own;
    // unset: names removed from the environment.
    explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::vector<std::string>& unset = {}) {
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        std::vector<std::string> entries = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = false;
            for (const auto& n : unset)
                drop = drop || n == name;
            for (const auto& s : env)
                drop = drop || s.substr(0, s.find('=')) == name;
            if (!drop) entries.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const int rc = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // The first line of standard output not yet taken, without its end; empty after the
    // deadline or at the end of the output.
    std::string readLine(std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (const auto end = out_.find('\n', taken_); end != std::string::npos) {
                std::string line = out_.substr(taken_, end - taken_);
                taken_ = end + 1;
                return line;
            }
            if (std::chrono::steady_clock::now() >= until || !pump(20)) return {};
        }
    }

    // The exit code once the child has ended and its output is read to the end (a signal gives
    // 128 + its number, as a shell shows it); nothing when it is still running at the deadline.
    std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            pump(20);
        }
        while (pump(100)) {
        }
        return status_;
    }

    void signal(int sig) const {
        if (pid_ > 0 && !status_) ::kill(pid_, sig);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // Reads what is waiting, up to timeoutMs; false once both streams have ended.
    bool pump(int timeoutMs) {
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (::poll(p, 2, timeoutMs) <= 0) return true;
        std::string* sinks[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || p[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return fds_[0] >= 0 || fds_[1] >= 0;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string out_;
    std::string err_;
    std::size_t taken_ = 0;
    std::optional<int> status_;
};

}  // namespace qv::test
