#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cli/cli.h"

namespace qv::flash {

// Wakes the calling thread out of poll() when the reader or tick thread has news.
class Flasher::Wakeup {
  public:
    Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Wakeup() { ::close(fd_); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int fd() const { return fd_; }
    void notify() const {
        const std::uint64_t one = 1;
        // Only fails when the counter is saturated, which still leaves it readable.
        [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
    }

  private:
    int fd_;
};

// Watches the interrupt descriptor on a thread of its own for the length of a run.
class Flasher::InterruptWatch {
  public:
    InterruptWatch(int interruptFd, std::function<void()> onInterrupt)
        : thread_([this, interruptFd, onInterrupt = std::move(onInterrupt)] {
              watch(interruptFd, onInterrupt);
          }) {}
    ~InterruptWatch() {
        stop_.notify();
        thread_.join();
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

  private:
    void watch(int interruptFd, const std::function<void()>& onInterrupt) const {
        pollfd fds[2] = {{interruptFd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;  // the calling thread still sees the interruption when it next waits
            }
            if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return;
            if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                onInterrupt();
                return;
            }
        }
    }

    const Wakeup stop_;
    std::thread thread_;  // last: it starts once stop_ exists
};

namespace {

// The words of a reply as the identification unit cuts them: at each space, three words.
void cutWords(std::string_view text, std::string words[3]) {
    for (int i = 0; i < 3; ++i) {
        const auto space = text.find(' ');
        words[i] = std::string(text.substr(0, space));
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
}

// How long "PUSK" is given to leave the computer before the port is closed: closing discards
// output that has not gone yet. Four bytes take about 1 ms at 38462 bit/s; USB adapters hold
// data back for up to 16 ms.
constexpr std::chrono::milliseconds kFinalCommandDrain{100};

}  // namespace

Flasher::Flasher(FlashObserver& observer, FlashOptions options, std::unique_ptr<TickSource> ticks,
                 std::span<const std::uint8_t> image)
    : observer_(observer),
      options_(std::move(options)),
      wakeup_(std::make_unique<Wakeup>()),
      imageSize_(image.size()),
      sequencer_(std::move(ticks), image),
      port_(options_.serial) {
    // The serial port's events, as the window routes them.
    port_.openResult = [this](std::int32_t number) {
        if (number != 0) {
            {
                std::lock_guard lock(mutex_);
                portLive_ = true;
            }
            observer_.portOpened(portNameMemory_);
        }
        identification_.PortOpened(DataValue(number));
    };
    port_.received = [this](const std::string& piece) { route(piece); };

    // The identification unit's outputs.
    identification_.out.SendCommand = [this](const DataValue& text) { write(text.text()); };
    identification_.out.OpenPort = [this](const DataValue&) { port_.open(portNameMemory_); };
    identification_.out.ShowText = [this](const DataValue& text) {
        std::lock_guard lock(mutex_);
        shownText_ = text.text();
    };
    identification_.out.NoDevice = [this](const DataValue& value) {
        // Null: the port did not open, which run() reports itself.
        if (value.isNull()) return;
        {
            std::lock_guard lock(mutex_);
            shared_.lastUnrecognised = lastReply_;
            ++shared_.unrecognised;
        }
        observer_.notRecognised(lastReply_);
    };
    identification_.out.DeviceFound = [this](const DataValue& word) { onDeviceFound(word); };

    // The upload sequencer's outputs and its data input.
    sequencer_.out.Send = [this](const DataValue& bytes) { write(bytes.text()); };
    sequencer_.out.Progress = [this](const DataValue& pages) {
        // Before the next page goes out, the port learns how long its answer is.
        port_.expectAnswer(answerLength(++answersAcknowledged_, imageSize_));
        pagesAcknowledged_.store(pages.toInt());
        observer_.progress(pages.toInt());
    };
    sequencer_.out.CrcText = [this](const DataValue& text) { crcText_.set(text.text()); };
    sequencer_.out.Finished = [this](const DataValue& answer) { onFinished(answer); };
    sequencer_.out.Failed = [this](const DataValue& why) { onFailed(why); };
    sequencer_.CrcSource = [this] { return DataValue(crcText_.get()); };
}

Flasher::~Flasher() {
    stopSending();
    port_.close();
}

void Flasher::stopSending() {
    stopped_.store(true);
}

void Flasher::interrupt() {
    stopSending();
    bool close = false;
    {
        std::lock_guard lock(mutex_);
        interrupted_.store(true);
        // Once the final answer has come, "PUSK" is on its way and nothing more would be sent:
        // closing now would only discard it. Before the port has opened there is nothing to
        // close, and the opening writes nothing once stopped.
        close = portLive_ && !shared_.finalAnswer;
    }
    if (close) port_.close();
    wakeup_->notify();
}

void Flasher::write(const std::string& bytes) {
    if (stopped_.load()) return;
    port_.write(bytes);
    observer_.bytesWritten(bytes, Clock::now());
}

// The receive router: to the identification unit until it has recognised a device, then to the
// upload sequencer. After a failure or an interruption pieces go nowhere.
void Flasher::route(const std::string& piece) {
    observer_.pieceReceived(piece, Clock::now());
    if (stopped_.load()) return;
    if (identification_.Identified() == 0) {
        lastReply_ = piece;
        identification_.ReplyPiece(DataValue(piece));
    } else {
        sequencer_.Received(DataValue(piece));
    }
}

void Flasher::onDeviceFound(const DataValue& word) {
    DeviceInfo device;
    std::string words[3];
    cutWords(lastReply_, words);
    device.word = word.text();
    device.model = words[1];
    device.version = words[2];
    {
        std::lock_guard lock(mutex_);
        device.deviceText = shownText_;
        shared_.device = device;
    }
    observer_.identified(device);
    wakeup_->notify();
}

void Flasher::onFailed(const DataValue& why) {
    // Nothing more goes to the device from here on, whatever arrives later.
    stopSending();
    port_.expectAnswer(0);
    UploadFailure failure;
    failure.kind = why.isInt() ? FailureKind::TimeOut : FailureKind::Mismatch;
    if (failure.kind == FailureKind::Mismatch) failure.answerHex = why.text();
    failure.pagesAcknowledged = pagesAcknowledged_.load();
    failure.expectedCrc = crcText_.get();
    failure.beforeStart = !started_.load();
    {
        std::lock_guard lock(mutex_);
        // A reply to "PUSK" that matches nothing does not undo a success.
        if (shared_.finalAnswer || shared_.failure) return;
        shared_.failure = failure;
    }
    observer_.failed(failure);
    wakeup_->notify();
}

void Flasher::onFinished(const DataValue& answer) {
    const auto now = Clock::now();
    port_.expectAnswer(0);  // a reply to "PUSK" is cut by the burst gap
    {
        std::lock_guard lock(mutex_);
        if (shared_.failure || shared_.finalAnswer) return;
        shared_.finalAnswer = answer.text();
        shared_.finishedAt = now;
    }
    observer_.finished(answer.text(), now);
    wakeup_->notify();
}

template <class Done>
Flasher::Wait Flasher::waitFor(Done done, std::optional<Clock::time_point> deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (done()) return Wait::Done;
        }
        int timeoutMs = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return Wait::Deadline;
            timeoutMs =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd fds[2] = {{wakeup_->fd(), POLLIN, 0}, {options_.interruptFd, POLLIN, 0}};
        const nfds_t count = options_.interruptFd >= 0 ? 2 : 1;
        const int n = ::poll(fds, count, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            return Wait::Interrupted;
        }
        if (fds[0].revents & POLLIN) wakeup_->drain();
    }
}

FlashResult Flasher::run(const std::string& port) {
    FlashResult result;
    result.port = port;
    result.identifyTimeout = options_.identifyTimeout;
    std::optional<InterruptWatch> watch;
    if (options_.interruptFd >= 0) watch.emplace(options_.interruptFd, [this] { interrupt(); });
    const auto finish = [&](ExitCode code) {
        watch.reset();
        stopSending();
        port_.close();
        result.code = code;
        std::lock_guard lock(mutex_);
        result.device = shared_.device;
        result.lastUnrecognised = shared_.lastUnrecognised;
        result.unrecognisedReplies = shared_.unrecognised;
        result.failure = shared_.failure;
        if (shared_.finalAnswer) {
            result.finalAnswerHex = *shared_.finalAnswer;
            result.uploadEnd = shared_.finishedAt;
        }
        return result;
    };

    // A choice of port, as in the window: close, remember the name, start the identification.
    // Within it the port opens and "VERS" is written, or the open fails.
    port_.close();
    portNameMemory_ = port;
    identification_.PortChosen(DataValue(port));
    if (interrupted_.load()) return finish(ExitCode::Interrupted);
    if (!port_.isOpen()) {
        result.openFailure = port_.lastFailure();
        return finish(ExitCode::PortNotOpened);
    }

    // The window waits for the reply for ever; here the wait is bounded.
    const auto identified = [this] { return shared_.device.has_value(); };
    switch (waitFor(identified, Clock::now() + options_.identifyTimeout)) {
        case Wait::Interrupted:
            return finish(ExitCode::Interrupted);
        case Wait::Deadline:
            return finish(ExitCode::NoDevice);
        case Wait::Done:
            break;
    }
    if (options_.identifyOnly) return finish(ExitCode::Success);

    // A click on "Записать". A piece that came after the reply has already failed the upload.
    const auto outcome = [this] { return shared_.failure || shared_.finalAnswer; };
    result.uploadStart = Clock::now();
    observer_.uploadStarted(result.uploadStart);
    started_.store(true);
    bool failedAlready = false;
    {
        std::lock_guard lock(mutex_);
        failedAlready = outcome();
    }
    if (failedAlready) return finish(ExitCode::UploadFailed);
    port_.expectAnswer(answerLength(0, imageSize_));
    sequencer_.Start(DataValue(0));

    if (waitFor(outcome, std::nullopt) == Wait::Interrupted) return finish(ExitCode::Interrupted);
    bool succeeded = false;
    {
        std::lock_guard lock(mutex_);
        succeeded = shared_.finalAnswer.has_value();
    }
    if (!succeeded) return finish(ExitCode::UploadFailed);
    // Let "PUSK" leave before closing discards it; an interruption now changes nothing.
    const auto never = [] { return false; };
    waitFor(never, Clock::now() + kFinalCommandDrain);
    return finish(ExitCode::Success);
}

std::vector<std::string> listPorts(const SerialOptions& options) {
    SerialPort port(options);
    std::vector<std::string> names;
    port.portFound = [&names](const std::string& name) { names.push_back(name); };
    port.listPorts();
    return names;
}

}  // namespace qv::flash
