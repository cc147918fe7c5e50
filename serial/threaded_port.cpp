#include "serial/threaded_port.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

namespace qv::serial_detail {

ThreadedPort::~ThreadedPort() {
    // The reader holds the port until its body has ended, so it is at most finishing here:
    // either this is the reader itself, dropping the last hold, or it is about to exit.
    if (!reader_.joinable()) return;
    if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
    else
        reader_.join();
}

bool ThreadedPort::start(PieceHandler received, QuietHandler quiet, GoneHandler gone,
                         SerialFailure& failure) {
    received_ = std::move(received);
    quiet_ = std::move(quiet);
    gone_ = std::move(gone);
    try {
        // The reader keeps the port alive until it ends, so that a close made (wrongly) from
        // inside a handler cannot pull the port from under it; and it waits at the gate until
        // reader_ is set, so that such a close already finds reader_ as it is.
        //
        // The reader keeps the priority of the thread that opened the port, on every system,
        // and asks for none higher. Everything a piece sets off runs on it: the upload's next
        // page, the window's updates, the flasher's progress lines on a terminal that may
        // block; a raised priority would put all of that ahead of every other program. The
        // device's answers do not call for it either: the upload's time-out is counted in
        // 1000 ms ticks, and at the line's own pace the upload measured no faster with the
        // reader at real-time priority (bench/README.md).
        std::lock_guard gate(startGate_);
        reader_ = std::thread([self = shared_from_this()] {
            { std::lock_guard passed(self->startGate_); }
            self->readLoop();
            if (self->releaseOnReturn_) self->release();
        });
    } catch (const std::system_error& e) {
        failure = {SerialError::Resource, e.code().value(), e.code().message()};
        return false;
    } catch (const std::exception& e) {
        failure = {SerialError::Resource, 0, e.what()};
        return false;
    }
    return true;
}

std::size_t ThreadedPort::write(std::string_view bytes) {
    if (bytes.empty()) return 0;
    std::lock_guard lock(writeMutex_);
    if (stopping() || outputStopped() || !holdsDevice()) return 0;
    return writeAll(bytes);
}

void ThreadedPort::stopOutput() {
    outputStopped_.store(true);
    wakeWriter();
    // Waits for a write in progress to see the mark; whatever it handed over is discarded.
    std::lock_guard lock(writeMutex_);
    if (holdsDevice()) discardUnsent();
}

bool ThreadedPort::drainOutput(std::chrono::nanoseconds bound) {
    std::lock_guard lock(writeMutex_);
    if (stopping() || outputStopped() || !holdsDevice()) return false;
    return waitUntilSent(std::chrono::steady_clock::now() + bound);
}

void ThreadedPort::discardInput() {
    {
        std::lock_guard lock(lineMutex_);
        if (holdsDevice()) discardUnread();
    }
    pieceRule().discard();
}

void ThreadedPort::shutdown() {
    stopping_.store(true);
    wakeReader();
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            // Closed from a handler: the reader ends when the handler returns, and releases
            // the device then.
            releaseOnReturn_ = true;
            reader_.detach();
            return;
        }
        reader_.join();
    }
    release();
}

bool ThreadedPort::deliver(PieceAssembly& piece) {
    if (stopping()) return false;
    if (received_ && !piece.stale()) received_(piece.piece());
    piece.clear(std::chrono::steady_clock::now());
    return true;
}

bool ThreadedPort::noticeQuiet() {
    if (stopping()) return false;
    if (quiet_) quiet_();
    return true;
}

void ThreadedPort::reportGone() {
    if (!stopping() && gone_) gone_();
}

void ThreadedPort::release() {
    std::lock_guard lock(writeMutex_);
    std::lock_guard line(lineMutex_);
    if (holdsDevice()) releaseDevice();
}

}  // namespace qv::serial_detail
