// A program of ours (or a helper such as Xvfb) run by a test as a process of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {

// This test's own environment, as a child gets it unchanged.
inline std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    return env;
}

// A child process in a process group of its own, with its standard output in a pipe (or
// discarded). Ended, group and all, when the object goes.
class ChildProcess {
  public:
    // quiet: its error output is discarded instead of joining the test's.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 bool captureOutput, bool quiet = false, int passFd = -1) {
        int out[2] = {-1, -1};
        if (captureOutput && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (captureOutput)
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);

        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int error = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (captureOutput) {
            ::close(out[1]);
            out_ = out[0];
        }
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGTERM);
            if (!waitExit(std::chrono::seconds(3))) {
                ::kill(-pid_, SIGKILL);
                waitExit(std::chrono::seconds(10));
            }
        }
        if (out_ >= 0) ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit code once the child has ended within the deadline (-1: ended by a signal).
    std::optional<int> waitExit(std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!status_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    pid_t pid() const { return pid_; }

    // Sends a signal to the child alone.
    void signal(int sig) { ::kill(pid_, sig); }

    // One line of the child's output, without its end; nothing once the output has ended or
    // the deadline has passed.
    std::optional<std::string> readLine(std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::array<char, 512> chunk{};
            const auto n = ::read(out_, chunk.data(), chunk.size());
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    // Everything still to come on the output until the child closes it or the deadline passes.
    std::string rest(std::chrono::milliseconds deadline) {
        std::string all;
        while (const auto line = readLine(deadline))
            all += *line + "\n";
        return all + buffer_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace qv::test
