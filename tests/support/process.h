// A program run as a child process by a test (ours, or a helper such as Xvfb, xwd or cmake): its
// standard output and error collected as they come or sent where the test says, every wait
// bounded, and the child never left running once the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

extern char** environ;

namespace qv::test {

class Process {
  public:
    // Where one of the child's output streams goes.
    struct Output {
        enum class To {
            Pipe,      // a pipe the test reads (out(), err())
            Fd,        // a descriptor of the test's: a pipe end, or STDERR_FILENO to share its own
            Null,      // /dev/null
            Terminal,  // the slave side of a pseudo-terminal whose master the test reads as out()
        };
        To to = To::Pipe;
        int fd = -1;

        static Output pipe() { return {}; }
        static Output into(int descriptor) { return {To::Fd, descriptor}; }
        static Output discarded() { return {To::Null, -1}; }
        static Output terminal() { return {To::Terminal, -1}; }
    };

    struct Options {
        // argv[0]: the program's path, or a name looked up on PATH.
        std::vector<std::string> argv;
        // NAME=VALUE entries that replace the test's own; names removed from the environment.
        std::vector<std::string> env = {};
        std::vector<std::string> unset = {};
        Output out = Output::pipe();
        // Output::terminal() for standard error too puts both on the one terminal (and in out()).
        Output err = Output::pipe();
        // A process group of its own, ended as a whole (SIGTERM, then SIGKILL) when the object
        // goes; else the child alone is killed.
        bool ownGroup = false;
        winsize terminalSize = {24, 80, 0, 0};  // with Output::terminal()
        // Signals the child starts with ignored, as a shell's background job starts with SIGINT
        // and SIGQUIT ignored: a shell sets them so and replaces itself with the program.
        std::vector<int> ignored = {};
    };

    explicit Process(Options options) { start(std::move(options)); }
    explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {},
                     std::vector<std::string> unset = {}) {
        start({.argv = std::move(argv), .env = std::move(env), .unset = std::move(unset)});
    }
    // Standard output on a pseudo-terminal, as in a terminal window; standard error in a pipe.
    static Process onTerminal(std::vector<std::string> argv) {
        return Process({.argv = std::move(argv), .out = Output::terminal()});
    }

    ~Process() { end(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept { take(other); }
    Process& operator=(Process&& other) noexcept {
        if (this != &other) {
            end();
            take(other);
        }
        return *this;
    }

    pid_t pid() const { return pid_; }

    // The first line of standard output not yet taken, without its end; nothing at the end of
    // the output or after the deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds deadline) {
        const auto until = Clock::now() + deadline;
        for (;;) {
            if (const auto end = out_.find('\n', taken_); end != std::string::npos) {
                std::string line = out_.substr(taken_, end - taken_);
                taken_ = end + 1;
                return line;
            }
            if (!open(kOut) || Clock::now() >= until) return std::nullopt;
            pump(left(until));
        }
    }

    // Standard output not yet taken, once the child has closed it or the deadline has passed.
    std::string rest(std::chrono::milliseconds deadline) {
        const auto until = Clock::now() + deadline;
        while (open(kOut) && Clock::now() < until)
            pump(left(until));
        std::string all = out_.substr(taken_);
        taken_ = out_.size();
        return all;
    }

    // Reads until the whole standard output so far satisfies `seen`; false when it does not
    // within the time given (or the output ends without it).
    bool waitForOutput(const std::function<bool(const std::string&)>& seen,
                       std::chrono::milliseconds within) {
        const auto until = Clock::now() + within;
        while (!seen(out_)) {
            if (!open(kOut) || Clock::now() >= until) return false;
            pump(left(until));
        }
        return true;
    }

    // The exit code once the child has ended, its output read to the end (128 + the number of
    // the signal that killed it, as a shell shows it: killedBy() tells the two apart); nothing
    // when it still runs at the deadline, and then it goes on running.
    std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const auto until = Clock::now() + deadline;
        while (!code_) {
            reap();
            if (code_ || Clock::now() >= until) break;
            // Woken early by output; with no stream to read, a short pause between looks.
            pump(std::min(left(until), kLook));
        }
        if (!code_) return std::nullopt;
        // The rest of the output: all written once the child has ended, unless a child of its
        // own still holds a stream.
        while (open() && (pump(left(until)) || Clock::now() < until)) {
        }
        return code_;
    }
    bool running() { return !wait(std::chrono::milliseconds(0)); }

    // The signal that ended the child, when one did.
    std::optional<int> killedBy() const { return killedBy_; }

    // Sends a signal to the child alone, while it runs.
    void signal(int sig) const {
        if (pid_ > 0 && !code_) ::kill(pid_, sig);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kOut = 0;
    static constexpr int kErr = 1;
    static constexpr std::chrono::milliseconds kLook{10};

    static std::chrono::milliseconds left(Clock::time_point until) {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
    }

    static std::vector<std::string> environment(const Options& options) {
        std::vector<std::string> entries = options.env;
        const auto nameOf = [](const std::string& entry) {
            return entry.substr(0, entry.find('='));
        };
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = nameOf(entry);
            const bool replaced =
                std::find(options.unset.begin(), options.unset.end(), name) !=
                    options.unset.end() ||
                std::any_of(options.env.begin(), options.env.end(),
                            [&](const std::string& set) { return nameOf(set) == name; });
            if (!replaced) entries.push_back(entry);
        }
        return entries;
    }

    void start(Options options) {
        using To = Output::To;
        if (options.argv.empty()) throw std::invalid_argument("no program to run");
        if (options.err.to == To::Terminal && options.out.to != To::Terminal)
            throw std::invalid_argument("standard error on a terminal needs standard output there");
        std::vector<std::string> entries = environment(options);
        if (!options.ignored.empty()) {
            std::string trap = "trap ''";
            for (const int sig : options.ignored)
                trap += " " + std::to_string(sig);
            options.argv.insert(options.argv.begin(),
                                {"/bin/sh", "-c", trap + "; exec \"$@\"", "sh"});
        }
        std::vector<char*> argp;
        for (auto& a : options.argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // The child's ends, closed here once it has started.
        UniqueFd childEnds[2];
        UniqueFd terminal;
        if (options.out.to == To::Terminal) {
            int master = -1;
            int slave = -1;
            if (::openpty(&master, &slave, nullptr, nullptr, &options.terminalSize) != 0)
                throw std::runtime_error("openpty: " + std::string(std::strerror(errno)));
            fds_[kOut] = UniqueFd(master);
            terminal = UniqueFd(slave);
            ::fcntl(master, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        }
        const Output* outputs[2] = {&options.out, &options.err};
        for (int i : {kOut, kErr}) {
            if (outputs[i]->to != To::Pipe) continue;
            int ends[2] = {-1, -1};
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
            fds_[i] = UniqueFd(ends[0]);
            childEnds[i] = UniqueFd(ends[1]);
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        for (int i : {kOut, kErr}) {
            const int target = i == kOut ? STDOUT_FILENO : STDERR_FILENO;
            switch (outputs[i]->to) {
                case To::Pipe:
                    posix_spawn_file_actions_adddup2(&actions, childEnds[i].get(), target);
                    break;
                case To::Fd:
                    posix_spawn_file_actions_adddup2(&actions, outputs[i]->fd, target);
                    break;
                case To::Null:
                    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
                    break;
                case To::Terminal:
                    posix_spawn_file_actions_adddup2(&actions, terminal.get(), target);
                    break;
            }
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (options.ownGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        const int rc =
            ::posix_spawnp(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
        }
        ownGroup_ = options.ownGroup;
    }

    bool open(int stream) const { return fds_[stream].get() >= 0; }
    bool open() const { return open(kOut) || open(kErr); }

    // Reads what comes on the open streams within `timeout`: true when something was read or a
    // stream ended. With no stream open, only the pause.
    bool pump(std::chrono::milliseconds timeout) {
        pollfd p[2] = {{fds_[kOut].get(), POLLIN, 0}, {fds_[kErr].get(), POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(timeout.count())) <= 0) return false;
        std::string* sinks[2] = {&out_, &err_};
        for (int i : {kOut, kErr}) {
            if (!open(i) || p[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds_[i].get(), buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The end of the stream; a pseudo-terminal's master reads EIO once the slave
                // side is closed everywhere.
                fds_[i].reset();
            }
        }
        return true;
    }

    void reap() {
        if (pid_ <= 0 || code_) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return;
        if (WIFSIGNALED(status)) {
            killedBy_ = WTERMSIG(status);
            code_ = 128 + *killedBy_;
        } else {
            code_ = WEXITSTATUS(status);
        }
    }

    void end() {
        if (pid_ > 0 && !code_) {
            if (ownGroup_) {
                ::kill(-pid_, SIGTERM);
                if (!wait(std::chrono::seconds(3))) ::kill(-pid_, SIGKILL);
            } else {
                ::kill(pid_, SIGKILL);
            }
            if (!code_) {
                int status = 0;
                ::waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
        for (auto& fd : fds_)
            fd.reset();
    }

    void take(Process& other) {
        pid_ = std::exchange(other.pid_, -1);
        for (int i : {kOut, kErr})
            fds_[i] = std::move(other.fds_[i]);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        taken_ = other.taken_;
        code_ = other.code_;
        killedBy_ = other.killedBy_;
        ownGroup_ = other.ownGroup_;
    }

    pid_t pid_ = -1;
    UniqueFd fds_[2];
    std::string out_;
    std::string err_;
    std::size_t taken_ = 0;
    std::optional<int> code_;
    std::optional<int> killedBy_;
    bool ownGroup_ = false;
};

}  // namespace qv::test
