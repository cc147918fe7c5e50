// Private to serial/: an open device with its reader thread. What every system does alike lives
// here: the reader's start and its priority, handing pieces to the owner, the stop that wakes
// and joins the reader (or lets it go when closed from one of its own handlers), the locks that
// keep the device from being released under a write or a discard, and the order of the release.
// A backend supplies the system's parts through the hooks below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "serial/serial_internal.h"

namespace qv::serial_detail {

class ThreadedPort : public OpenPort, public std::enable_shared_from_this<ThreadedPort> {
  public:
    ~ThreadedPort() override;

    bool start(PieceHandler received, QuietHandler quiet, GoneHandler gone,
               SerialFailure& failure) final;
    std::size_t write(std::string_view bytes) final;
    void stopOutput() final;
    bool drainOutput(std::chrono::nanoseconds bound) final;
    void discardInput() final;
    void shutdown() final;

  protected:
    ThreadedPort() = default;

    // For the read loop: raises the piece unless it began before the owner discarded the input,
    // and starts the next one. False once the port is closing: the loop returns, and what it
    // holds is dropped like unread bytes.
    bool deliver(PieceAssembly& piece);
    // For the read loop, once PieceAssembly::takeQuiet says so: tells the owner that the line
    // is quiet. False once the port is closing.
    bool noticeQuiet();
    // For the read loop, once the line is gone and what came before has been delivered: tells
    // the owner, unless the port is closing.
    void reportGone();
    // Set from the moment close begins; never cleared.
    bool stopping() const { return stopping_.load(); }
    // For a write that waits: stopOutput has been called.
    bool outputStopped() const { return outputStopped_.load(); }

  private:
    // The reader's body, on the reader thread. It waits on the line together with what
    // wakeReader sets, and returns once that is set or deliver says the port is closing. A line
    // that is gone is not touched again: the loop then waits for the wake-up alone.
    virtual void readLoop() = 0;
    // Ends the reader's waits and a write's wait for room, now and for good.
    virtual void wakeReader() = 0;
    // Ends a write in progress, now and for good.
    virtual void wakeWriter() = 0;
    // True while the device is held (until releaseDevice).
    virtual bool holdsDevice() const = 0;
    // Writes all bytes or gives up (deadline, failure, outputStopped, stopping); how many
    // bytes the system took. Called with the write lock held and the device held.
    virtual std::size_t writeAll(std::string_view bytes) = 0;
    // Discards what the system still holds unsent; with the write lock, the device held.
    virtual void discardUnsent() = 0;
    // Waits until the system holds no byte of the output unsent, or the deadline passes, or
    // outputStopped, or stopping; true only in the first case (and false when the system cannot
    // tell). With the write lock, the device held.
    virtual bool waitUntilSent(std::chrono::steady_clock::time_point deadline) = 0;
    // Discards what the system holds unread; with the line lock, the device held.
    virtual void discardUnread() = 0;
    // Discards unsent and unread bytes, puts back what the open changed and lets the device
    // go. Called once, with both locks, after the reader has ended.
    virtual void releaseDevice() = 0;

    void release();

    PieceHandler received_;
    QuietHandler quiet_;
    GoneHandler gone_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> outputStopped_{false};
    // Set by a close made from a handler: the reader releases the device itself once the
    // handler has returned. Only the reader thread reads or writes it.
    bool releaseOnReturn_ = false;
    // Serialises writers, and keeps the device from being released under a write.
    std::mutex writeMutex_;
    // Keeps the device from being released under a discard of its input.
    std::mutex lineMutex_;
    // Held by start until reader_ is set; the reader passes it before it reads.
    std::mutex startGate_;
    std::thread reader_;
};

}  // namespace qv::serial_detail
