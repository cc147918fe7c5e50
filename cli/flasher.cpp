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

Flasher::Flasher(PortEvents events, FlashOptions options, std::unique_ptr<TickSource> ticks,
                 std::span<const std::uint8_t> image)
    : events_(std::move(events)),
      options_(std::move(options)),
      session_(std::move(ticks), options_.serial, image) {
    // The session's own events, told once in this run's vocabulary.
    Session::Events& e = session_.events;
    const bool wire = options_.wire;
    e.portOpened = [this, wire](std::int32_t number) {
        if (number == 0) return;
        {
            std::lock_guard lock(mutex_);
            portLive_ = true;
        }
        raise(event::Opened{});
        if (wire) raise(event::Line{session_.port().lineFacts()});
    };
    if (wire) {
        e.pieceArrived = [this](const std::string& piece) {
            raise(event::Wire{'<', piece, Clock::now(), false});
        };
        e.written = [this](const std::string& bytes) {
            raise(event::Wire{'>', bytes, Clock::now(), bytes.size() == 1});
        };
        e.writeCut = [this](std::size_t taken, std::size_t size) {
            raise(event::WriteCut{taken, size, Clock::now()});
        };
    }
    e.replyGathered = [this](const std::string& reply) { lastReply_ = reply; };
    e.noDevice = [this](const DataValue& value) {
        // Null: the port did not open, which run() reports itself.
        if (value.isNull()) return;
        locked([this] {
            result_.lastUnrecognised = lastReply_;
            ++result_.unrecognisedReplies;
        });
        raise(event::NotRecognised{lastReply_});
    };
    e.identified = [this](const DeviceIdentity& device) {
        locked([&] { result_.device = device; });
        raise(event::Identified{device});
        wakeup_.notify();
    };
    e.progress = [this](const DataValue& pages) {
        const auto start = locked([this] { return uploadStart_; });
        raise(event::Progress{pages.toInt(), Clock::now() - start});
    };
    e.finished = [this](const DataValue& answer) { onFinished(answer); };
    e.uploadFailed = [this](const UploadFailure& failure) { onFailed(failure); };
    // A line that went away ends the wait for the reply at once (an upload fails by itself).
    e.lineGone = [this] {
        locked([this] { result_.lineGone = true; });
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
        close = portLive_ && !answered_;
    }
    if (close) session_.close();
    wakeup_.notify();
}

void Flasher::onFailed(const UploadFailure& failure) {
    // Nothing more goes to the device from here on, whatever arrives later.
    stopSending();
    {
        std::lock_guard lock(mutex_);
        // A reply to "PUSK" that matches nothing does not undo a success.
        if (answered_ || result_.failure) return;
        result_.failure = failure;
    }
    raise(event::Failed{failure});
    wakeup_.notify();
}

void Flasher::onFinished(const DataValue& answer) {
    Clock::duration took{};
    {
        std::lock_guard lock(mutex_);
        if (result_.failure || answered_) return;
        answered_ = true;
        result_.finalAnswerHex = answer.text();
        result_.uploadTime = took = Clock::now() - uploadStart_;
    }
    raise(event::Finished{answer.text(), took});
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
    locked([&] {
        result_.port = port;
        result_.identifyTimeout = options_.identifyTimeout;
    });
    std::optional<InterruptionWatch> watch;
    if (options_.interruption != nullptr)
        watch.emplace(*options_.interruption, [this] { interrupt(); });
    const auto finish = [&](ExitCode code) {
        watch.reset();
        stopSending();
        session_.close();
        std::lock_guard lock(mutex_);
        result_.code = code;
        return result_;
    };

    // Nothing was sent: interrupted, or the device kept talking after its reply.
    const auto notQuiet = [&] {
        if (interrupted_.load()) return finish(ExitCode::Interrupted);
        locked([this] { result_.lineNotQuiet = true; });
        return finish(ExitCode::NoDevice);
    };

    // A choice of port, as in the window: close, remember the name, start the identification.
    // Within it the port opens and "VERS" is written, or the open fails.
    session_.choosePort(DataValue(port));
    if (interrupted_.load()) return finish(ExitCode::Interrupted);
    if (!session_.port().isOpen()) {
        const SerialFailure failure = session_.port().lastFailure();
        locked([&] { result_.openFailure = failure; });
        return finish(ExitCode::PortNotOpened);
    }

    // The window waits for the reply for ever; here the wait is bounded.
    const auto identified = [this] { return result_.device.has_value() || result_.lineGone; };
    switch (waitFor(identified, Clock::now() + options_.identifyTimeout)) {
        case Wait::Interrupted:
            return finish(ExitCode::Interrupted);
        case Wait::Deadline:
            return finish(ExitCode::NoDevice);
        case Wait::Done:
            break;
    }
    const std::optional<DeviceInfo> device = locked([this] { return result_.device; });
    if (!device) return finish(ExitCode::NoDevice);  // the line went away
    if (options_.identifyOnly) {
        locked([this] { result_.identifyOnly = true; });
        return finish(ExitCode::Success);
    }
    // Firmware for one model is not written to another: the device has had nothing but "VERS".
    if (!options_.anyModel && !sameModel(device->model, options_.imageModel)) {
        locked([this] { result_.imageModel = options_.imageModel; });
        return finish(ExitCode::OtherModel);
    }

    // The upload begins on a quiet line: what the device sends after its reply is no answer.
    if (!session_.awaitQuietLine()) return notQuiet();

    // A click on "Записать". A piece that came after the reply has already failed the upload.
    const auto outcome = [this] { return result_.failure || answered_; };
    locked([this] {
        uploadStart_ = Clock::now();
        result_.uploadBegan = true;
    });
    raise(event::UploadStarted{});
    if (locked(outcome)) return finish(ExitCode::UploadFailed);
    if (!session_.startUpload()) {
        locked([this] { result_.uploadBegan = false; });  // no byte of the image went out
        return notQuiet();
    }

    if (waitFor(outcome, std::nullopt) == Wait::Interrupted) return finish(ExitCode::Interrupted);
    return finish(locked([this] {
        if (answered_) return ExitCode::Success;  // "PUSK" has left: the session said so
        return result_.failure && result_.failure->kind == FailureKind::NotStarted
                   ? ExitCode::NotStarted
                   : ExitCode::UploadFailed;
    }));
}

}  // namespace qv::flash
