// The Win32 backend: opening and configuring a COM device, the reader thread that cuts arrivals
// into pieces, serialised overlapped writes, and releasing the device.
//
// The reader keeps one overlapped read of a single byte outstanding: it completes with the first
// byte of an arrival. The reader then asks the driver how many bytes are queued (ClearCommError,
// which also clears the line's error state) and reads exactly those, which are there already.
// It waits on the read's completion together with the port's stop event, so close wakes it at
// once and an idle port costs no processor time. (WaitCommEvent is not used: some drivers, and
// wine on a pseudo-terminal, end every wait at once with no event.)
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/unique_handle_win32.h"
#include "serial/serial_internal.h"
#include "serial/threaded_port.h"
#include "serial/win32_line.h"

namespace qv::serial_detail {
namespace {

constexpr DWORD kRestMs = static_cast<DWORD>(kReaderRest.count());

KernelHandle manualResetEvent() {
    return KernelHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

SerialFailure failureOf(SerialError error, DWORD systemError) {
    return {error, static_cast<int>(systemError), systemText(systemError)};
}

// A 1 ms system timer resolution while the reader runs, so that the burst gap of a few
// milliseconds is kept as such and not rounded up to the default tick of about 16 ms.
class TimerResolution {
  public:
    TimerResolution() : held_(timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~TimerResolution() {
        if (held_) timeEndPeriod(1);
    }
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;

  private:
    bool held_;
};

class Win32Port final : public ThreadedPort {
  public:
    Win32Port(KernelHandle device, KernelHandle stop, KernelHandle writeDone,
              KernelHandle outputStop, std::chrono::milliseconds burstGap)
        : device_(std::move(device)),
          stop_(std::move(stop)),
          writeDone_(std::move(writeDone)),
          outputStop_(std::move(outputStop)),
          burstGap_(std::max(std::chrono::milliseconds(1), burstGap)) {}

  private:
    void wakeReader() override { SetEvent(stop_.get()); }
    void wakeWriter() override { SetEvent(outputStop_.get()); }
    bool holdsDevice() const override { return static_cast<bool>(device_); }
    void discardUnsent() override { PurgeComm(device_.get(), PURGE_TXABORT | PURGE_TXCLEAR); }
    void discardUnread() override { PurgeComm(device_.get(), PURGE_RXCLEAR); }

    // The driver's output queue (ClearCommError's cbOutQue) is looked at every millisecond
    // until it is empty; close and stopped output end the wait at once.
    bool waitUntilSent(std::chrono::steady_clock::time_point deadline) override {
        for (;;) {
            DWORD errors = 0;
            COMSTAT status{};
            if (!ClearCommError(device_.get(), &errors, &status)) return false;
            if (status.cbOutQue == 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            const HANDLE waits[2] = {stop_.get(), outputStop_.get()};
            if (WaitForMultipleObjects(2, waits, FALSE, 1) != WAIT_TIMEOUT) return false;
        }
    }

    void releaseDevice() override {
        SetCommMask(device_.get(), 0);
        PurgeComm(device_.get(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        device_.reset();
    }

    std::size_t writeAll(std::string_view bytes) override {
        OVERLAPPED ov{};
        ov.hEvent = writeDone_.get();  // WriteFile resets it
        DWORD written = 0;
        if (WriteFile(device_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                      &ov)) {
            // Completed at once: the result says how much the driver took.
            (void)GetOverlappedResult(device_.get(), &ov, &written, FALSE);
            return written;
        }
        if (GetLastError() != ERROR_IO_PENDING) return 0;  // dropped
        // The write time-outs end it; stopped output and close end it sooner.
        const HANDLE waits[3] = {writeDone_.get(), stop_.get(), outputStop_.get()};
        if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
            CancelIoEx(device_.get(), &ov);
        (void)GetOverlappedResult(device_.get(), &ov, &written, TRUE);
        return written;
    }

    // One overlapped read on the device, owned by the reader.
    struct Read {
        KernelHandle done = manualResetEvent();
        OVERLAPPED ov{};
        bool pending = false;
    };

    enum class Outcome { Done, Stopped, Failed };

    // Starts a read of `size` bytes into `buffer`.
    bool startRead(Read& read, char* buffer, DWORD size) {
        read.ov = OVERLAPPED{};
        read.ov.hEvent = read.done.get();
        if (!ReadFile(device_.get(), buffer, size, nullptr, &read.ov) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        read.pending = true;
        return true;
    }

    // The read's outcome once its event is set: the bytes it gave, or false when it failed.
    bool finishRead(Read& read, DWORD& count) {
        read.pending = false;
        count = 0;
        return GetOverlappedResult(device_.get(), &read.ov, &count, FALSE) != FALSE;
    }

    // Abandons a read in progress and waits until the system has let go of its buffer.
    void cancelRead(Read& read) {
        if (!read.pending) return;
        CancelIoEx(device_.get(), &read.ov);
        DWORD ignored = 0;
        (void)GetOverlappedResult(device_.get(), &read.ov, &ignored, TRUE);
        read.pending = false;
    }

    // Waits for the read or for close. WAIT_TIMEOUT when `ms` ran out first.
    DWORD waitFor(const Read& read, DWORD ms) {
        const HANDLE waits[2] = {stop_.get(), read.done.get()};
        return WaitForMultipleObjects(2, waits, FALSE, ms);
    }

    // Adds what the driver has queued to the piece, up to its size limit.
    Outcome takeQueued(PieceAssembly& piece, Read& read) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(device_.get(), &errors, &status)) return Outcome::Done;
        const DWORD room = static_cast<DWORD>(piece.room());
        const DWORD wanted = std::min<DWORD>(status.cbInQue, room);
        if (wanted == 0) return Outcome::Done;
        char buffer[SerialPort::kMaxPiece];
        if (!startRead(read, buffer, wanted))
            return lineErrorCleared(GetLastError()) ? Outcome::Done : Outcome::Failed;
        if (waitFor(read, INFINITE) != WAIT_OBJECT_0 + 1) {
            cancelRead(read);
            return Outcome::Stopped;
        }
        DWORD count = 0;
        if (!finishRead(read, count))
            return lineErrorCleared(GetLastError()) ? Outcome::Done : Outcome::Failed;
        piece.append(std::string_view(buffer, count));
        return Outcome::Done;
    }

    // With abort-on-error on, a line error (framing, parity, overrun, break) aborts the reads
    // until the error state is cleared; the line itself is fine. Any other failure, or a line
    // whose state cannot be read, means the device is gone.
    bool lineErrorCleared(DWORD error) {
        if (error != ERROR_OPERATION_ABORTED) return false;
        DWORD errors = 0;
        COMSTAT status{};
        return ClearCommError(device_.get(), &errors, &status) != FALSE;
    }

    // Once the far end is gone only close matters.
    void waitForStop() { WaitForSingleObject(stop_.get(), INFINITE); }

    void readLoop() override {
        const TimerResolution resolution;
        Read arrival;  // the outstanding one-byte read
        Read rest;     // the read of what is queued behind it
        if (!arrival.done || !rest.done) {
            waitForStop();
            return;
        }
        PieceAssembly piece(pieceRule(), SerialPort::kMaxPiece);
        char first = 0;
        bool aborted = false;  // the last read was aborted by a line error
        if (!startRead(arrival, &first, 1)) {
            waitForStop();
            return;
        }
        for (;;) {
            // An empty piece waits for the next arrival, for ever or until the owner is to hear
            // that the line is quiet; a gathered one goes out when no byte follows within its
            // gap, unless it is the first part of an announced answer.
            DWORD wait = INFINITE;
            if (!piece.empty()) {
                wait = static_cast<DWORD>(piece.wait(burstGap_).count());
            } else if (const auto idle = piece.idleWait(std::chrono::steady_clock::now())) {
                wait = static_cast<DWORD>(idle->count());
            }
            const DWORD r = waitFor(arrival, wait);
            if (r == WAIT_OBJECT_0) {
                cancelRead(arrival);  // closing: what was read is discarded like unread bytes
                return;
            }
            if (r == WAIT_TIMEOUT && piece.empty()) {
                if (piece.takeQuiet(std::chrono::steady_clock::now()) && !noticeQuiet()) {
                    cancelRead(arrival);
                    return;
                }
                continue;
            }
            if (r == WAIT_TIMEOUT) {
                if (piece.awaitsRest()) continue;
                if (!deliver(piece)) {
                    cancelRead(arrival);
                    return;
                }
                continue;
            }
            if (r != WAIT_OBJECT_0 + 1) {  // the wait itself failed: rest, then try again
                Sleep(kRestMs);
                continue;
            }
            DWORD count = 0;
            Outcome outcome = Outcome::Done;
            if (!finishRead(arrival, count)) {
                if (lineErrorCleared(GetLastError())) {
                    // Read on; a driver that aborts every read gets a rest, not a spin.
                    if (std::exchange(aborted, true)) Sleep(kRestMs);
                    if (startRead(arrival, &first, 1)) continue;
                }
                outcome = Outcome::Failed;
            } else if (count != 1) {
                outcome = Outcome::Failed;  // an empty end of file: the far end is gone
            } else {
                aborted = false;
                piece.append(std::string_view(&first, 1));
                outcome = takeQueued(piece, rest);
            }
            if (outcome == Outcome::Stopped) return;
            if (outcome == Outcome::Failed) {
                // The device is gone (unplugged, hung up): hand on what came, tell the owner that
                // the line is quiet for good and that it is gone, then wait for close without
                // touching the line again.
                const bool live = piece.empty() || deliver(piece);
                if (live && piece.takeQuietForGood()) noticeQuiet();
                reportGone();
                waitForStop();
                return;
            }
            if (piece.complete() && !deliver(piece)) return;
            if (!startRead(arrival, &first, 1)) {
                const bool live = piece.empty() || deliver(piece);
                if (live && piece.takeQuietForGood()) noticeQuiet();
                waitForStop();
                return;
            }
        }
    }

    KernelHandle device_;
    // Set once by close; wakes the reader and a write in progress.
    const KernelHandle stop_;
    // The completion event of the one write in progress (writes are serialised).
    const KernelHandle writeDone_;
    // Set once by stopOutput; ends a write in progress.
    const KernelHandle outputStop_;
    const std::chrono::milliseconds burstGap_;
};

}  // namespace

std::int32_t portNumber(std::string_view name) {
    return comPortNumber(name);
}

// A COM name tells nothing more without an open: whether the port is there, free and a line
// only the open can tell, and an open of a serial port here raises no modem line.
SerialFailure judgeName(const std::string&, const SerialOptions&) {
    return {};
}

std::shared_ptr<OpenPort> openPort(const std::string& name, const SerialOptions& options,
                                   SerialFailure& failure) {
    KernelHandle device(CreateFileA(devicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device) {
        const DWORD error = GetLastError();
        failure = failureOf(openErrorKind(error), error);
        return nullptr;
    }
    const HANDLE h = device.get();

    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(h, &dcb)) {
        failure = failureOf(SerialError::Settings, GetLastError());
        return nullptr;
    }
    applyLineSettings(dcb);
    // Bytes the device sent before this moment are not ours to read.
    const bool purged = PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR) != FALSE;
    const DWORD purgeError = purged ? 0 : GetLastError();
    (void)SetupComm(h, kQueueSize, kQueueSize);  // a driver may keep its own sizes
    if (!purged) {
        failure = failureOf(SerialError::Settings, purgeError);
        return nullptr;
    }
    COMMTIMEOUTS timeouts = lineTimeouts();
    if (!SetCommState(h, &dcb) || !SetCommTimeouts(h, &timeouts) || !SetCommMask(h, EV_RXCHAR)) {
        failure = failureOf(SerialError::Settings, GetLastError());
        return nullptr;
    }

    KernelHandle stop = manualResetEvent();
    KernelHandle writeDone = manualResetEvent();
    KernelHandle outputStop = manualResetEvent();
    if (!stop || !writeDone || !outputStop) {
        failure = failureOf(SerialError::Resource, GetLastError());
        return nullptr;
    }
    return std::make_shared<Win32Port>(std::move(device), std::move(stop), std::move(writeDone),
                                       std::move(outputStop), options.burstGap);
}

bool opensExclusively(const std::string& path) {
    const KernelHandle device(CreateFileA(devicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(device);
}

}  // namespace qv::serial_detail
