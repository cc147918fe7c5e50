#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cli/flasher.h"

namespace qv::flash {

bool sameModel(std::string_view deviceModel, std::string_view imageModel) {
    if (deviceModel.ends_with("\r\n"))
        deviceModel.remove_suffix(2);
    else if (deviceModel.ends_with('\n') || deviceModel.ends_with('\r'))
        deviceModel.remove_suffix(1);
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return deviceModel.size() == imageModel.size() &&
           std::equal(deviceModel.begin(), deviceModel.end(), imageModel.begin(),
                      [&lower](char a, char b) { return lower(a) == lower(b); });
}

Flasher::Flasher(FlashObserver& observer, FlashOptions options, std::unique_ptr<TickSource> ticks,
                 std::span<const std::uint8_t> image)
    : observer_(observer),
      options_(std::move(options)),
      session_(std::move(ticks), options_.serial, image) {
    Session::Events& e = session_.events;
    e.portOpened = [this](std::int32_t number) {
        if (number == 0) return;
        {
            std::lock_guard lock(mutex_);
            portLive_ = true;
        }
        observer_.portOpened(session_.portNameMemory().text());
        observer_.lineSettings(session_.port().lineFacts());
    };
    e.pieceArrived = [this](const std::string& piece) {
        observer_.pieceReceived(piece, Clock::now());
    };
    e.replyGathered = [this](const std::string& reply) { lastReply_ = reply; };
    e.written = [this](const std::string& bytes) { observer_.bytesWritten(bytes, Clock::now()); };
    e.writeCut = [this](std::size_t taken, std::size_t size) {
        observer_.writeCut(taken, size, Clock::now());
    };
    e.noDevice = [this](const DataValue& value) { onNoDevice(value); };
    e.identified = [this](const DeviceIdentity& device) { onDeviceFound(device); };
    e.progress = [this](const DataValue& pages) { observer_.progress(pages.toInt()); };
    e.finished = [this](const DataValue& answer) { onFinished(answer); };
    e.uploadFailed = [this](const UploadFailure& failure) { onFailed(failure); };
    // A line that went away ends the wait for the reply at once (an upload fails by itself).
    e.lineGone = [this] {
        {
            std::lock_guard lock(mutex_);
            shared_.lineGone = true;
        }
        wakeup_.notify();
    };
    session_.switchOn();
}

Flasher::~Flasher() {
    stopSending();
    session_.close();
}

void Flasher::interrupt() {
    stopSending();
    bool close = false;
    {
        std::lock_guard lock(mutex_);
        interrupted_.store(true);
        // Once the session has told that "PUSK" left, nothing more would be sent: closing now
        // changes nothing. Before the port has opened there is nothing to close, and the
        // opening writes nothing once stopped.
        close = portLive_ && !shared_.finalAnswer;
    }
    if (close) session_.close();
    wakeup_.notify();
}

void Flasher::onNoDevice(const DataValue& value) {
    // Null: the port did not open, which run() reports itself.
    if (value.isNull()) return;
    {
        std::lock_guard lock(mutex_);
        shared_.lastUnrecognised = lastReply_;
        ++shared_.unrecognised;
    }
    observer_.notRecognised(lastReply_);
}

void Flasher::onDeviceFound(const DeviceIdentity& device) {
    {
        std::lock_guard lock(mutex_);
        shared_.device = device;
    }
    observer_.identified(device);
    wakeup_.notify();
}

void Flasher::onFailed(const UploadFailure& failure) {
    // Nothing more goes to the device from here on, whatever arrives later.
    stopSending();
    {
        std::lock_guard lock(mutex_);
        // A reply to "PUSK" that matches nothing does not undo a success.
        if (shared_.finalAnswer || shared_.failure) return;
        shared_.failure = failure;
    }
    observer_.failed(failure);
    wakeup_.notify();
}

void Flasher::onFinished(const DataValue& answer) {
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        if (shared_.failure || shared_.finalAnswer) return;
        shared_.finalAnswer = answer.text();
        shared_.finishedAt = now;
    }
    observer_.finished(answer.text(), now);
    wakeup_.notify();
}

template <class Done>
Flasher::Wait Flasher::waitFor(Done done, std::optional<Clock::time_point> deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (done()) return Wait::Done;
        }
        switch (wakeup_.wait(deadline, options_.interruption)) {
            case Wakeup::Result::Interrupted:
                return Wait::Interrupted;
            case Wakeup::Result::Deadline:
                return Wait::Deadline;
            case Wakeup::Result::Notified:
                break;
        }
    }
}

FlashResult Flasher::run(const std::string& port) {
    FlashResult result;
    result.port = port;
    result.identifyTimeout = options_.identifyTimeout;
    std::optional<InterruptionWatch> watch;
    if (options_.interruption != nullptr)
        watch.emplace(*options_.interruption, [this] { interrupt(); });
    const auto finish = [&](ExitCode code) {
        watch.reset();
        stopSending();
        session_.close();
        result.code = code;
        std::lock_guard lock(mutex_);
        result.device = shared_.device;
        result.lastUnrecognised = shared_.lastUnrecognised;
        result.unrecognisedReplies = shared_.unrecognised;
        result.lineGone = shared_.lineGone;
        result.failure = shared_.failure;
        if (shared_.finalAnswer) {
            result.finalAnswerHex = *shared_.finalAnswer;
            result.uploadEnd = shared_.finishedAt;
        }
        return result;
    };

    // Nothing was sent: interrupted, or the device kept talking after its reply.
    const auto notQuiet = [&] {
        if (interrupted_.load()) return finish(ExitCode::Interrupted);
        result.lineNotQuiet = true;
        return finish(ExitCode::NoDevice);
    };

    // A choice of port, as in the window: close, remember the name, start the identification.
    // Within it the port opens and "VERS" is written, or the open fails.
    session_.choosePort(DataValue(port));
    if (interrupted_.load()) return finish(ExitCode::Interrupted);
    if (!session_.port().isOpen()) {
        result.openFailure = session_.port().lastFailure();
        return finish(ExitCode::PortNotOpened);
    }

    // The window waits for the reply for ever; here the wait is bounded.
    const auto identified = [this] { return shared_.device.has_value() || shared_.lineGone; };
    switch (waitFor(identified, Clock::now() + options_.identifyTimeout)) {
        case Wait::Interrupted:
            return finish(ExitCode::Interrupted);
        case Wait::Deadline:
            return finish(ExitCode::NoDevice);
        case Wait::Done:
            break;
    }
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        found = shared_.device.has_value();
    }
    if (!found) return finish(ExitCode::NoDevice);  // the line went away
    if (options_.identifyOnly) return finish(ExitCode::Success);
    // Firmware for one model is not written to another: the device has had nothing but "VERS".
    if (!options_.anyModel) {
        std::string model;
        {
            std::lock_guard lock(mutex_);
            model = shared_.device->model;
        }
        if (!sameModel(model, options_.imageModel)) {
            result.imageModel = options_.imageModel;
            return finish(ExitCode::OtherModel);
        }
    }

    // The upload begins on a quiet line: what the device sends after its reply is no answer.
    if (!session_.awaitQuietLine()) return notQuiet();

    // A click on "Записать". A piece that came after the reply has already failed the upload.
    const auto outcome = [this] { return shared_.failure || shared_.finalAnswer; };
    result.uploadStart = Clock::now();
    observer_.uploadStarted(result.uploadStart);
    bool failedAlready = false;
    {
        std::lock_guard lock(mutex_);
        failedAlready = outcome();
    }
    if (failedAlready) return finish(ExitCode::UploadFailed);
    if (!session_.startUpload()) {
        result.uploadStart = {};  // no byte of the image went out
        return notQuiet();
    }

    if (waitFor(outcome, std::nullopt) == Wait::Interrupted) return finish(ExitCode::Interrupted);
    bool succeeded = false;
    {
        std::lock_guard lock(mutex_);
        succeeded = shared_.finalAnswer.has_value();
    }
    if (succeeded) return finish(ExitCode::Success);  // "PUSK" has left: the session said so
    bool started = true;
    {
        std::lock_guard lock(mutex_);
        started = !shared_.failure || shared_.failure->kind != FailureKind::NotStarted;
    }
    return finish(started ? ExitCode::UploadFailed : ExitCode::NotStarted);
}

}  // namespace qv::flash
