// SerialPort's own logic, the same on every system: the open and closed states, the one
// openResult per open, the failure record, and handing writes to the open device.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {

struct SerialPort::Impl {
    explicit Impl(SerialOptions o) : options(std::move(o)) {}

    const SerialOptions options;
    // Guards `port` and `failure`. Never held while calling into the device or a handler, so
    // a reader's handler can always write and close never waits on it while joining the reader.
    mutable std::mutex mutex;
    std::shared_ptr<serial_detail::OpenPort> port;  // set while the port is open
    SerialFailure failure;
};

SerialPort::SerialPort() : SerialPort(SerialOptions{}) {}

SerialPort::SerialPort(SerialOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SerialPort::~SerialPort() {
    close();
}

void SerialPort::listPorts() {
    for (const std::string& name : listSerialPorts(impl_->options))
        if (portFound) portFound(name);
}

namespace {

SerialFailure badName() {
    return {SerialError::BadName, 0, "not a serial port name on this system"};
}

}  // namespace

SerialFailure judgePort(const std::string& name, const SerialOptions& options) {
    if (serial_detail::portNumber(name) == 0) return badName();
    return serial_detail::judgeName(name, options);
}

void SerialPort::open(const std::string& name) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->port) return;
    }
    SerialFailure failure;
    std::shared_ptr<serial_detail::OpenPort> port;
    const std::int32_t number = serial_detail::portNumber(name);
    if (number == 0)
        failure = badName();
    else
        port = serial_detail::openPort(name, impl_->options, failure);

    if (port) {
        // Open before the reader runs, so that a handler of its first piece can already write.
        {
            std::lock_guard lock(impl_->mutex);
            impl_->port = port;
            impl_->failure = {};
        }
        if (!port->start(
                [this](const std::string& piece) {
                    if (received) received(piece);
                },
                [this] {
                    if (quiet) quiet();
                },
                [this] {
                    if (lineGone) lineGone();
                },
                failure)) {
            {
                std::lock_guard lock(impl_->mutex);
                impl_->port.reset();
            }
            port->shutdown();
            port.reset();
        }
    }
    if (!port) {
        std::lock_guard lock(impl_->mutex);
        impl_->failure = failure;
    }
    if (openResult) openResult(port ? number : 0);
}

void SerialPort::close() {
    std::shared_ptr<serial_detail::OpenPort> port;
    {
        std::lock_guard lock(impl_->mutex);
        port = std::move(impl_->port);
        impl_->port.reset();
    }
    if (port) port->shutdown();
}

std::shared_ptr<serial_detail::OpenPort> SerialPort::openPort() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

LineFacts SerialPort::lineFacts() const {
    const auto port = openPort();
    return port ? port->lineFacts() : LineFacts{};
}

std::size_t SerialPort::write(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const auto port = openPort();
    return port ? port->write(bytes) : 0;
}

void SerialPort::expectAnswer(std::size_t length) {
    if (const auto port = openPort()) port->expectAnswer(length);
}

void SerialPort::reportQuiet(std::chrono::milliseconds span) {
    if (const auto port = openPort()) port->reportQuiet(span);
}

void SerialPort::discardInput() {
    if (const auto port = openPort()) port->discardInput();
}

void SerialPort::stopOutput() {
    if (const auto port = openPort()) port->stopOutput();
}

bool SerialPort::drainOutput(std::chrono::nanoseconds bound) {
    const auto port = openPort();
    return port && port->drainOutput(bound);
}

std::size_t SerialPort::answerBytesHeld() const {
    const auto port = openPort();
    return port ? port->answerBytesHeld() : 0;
}

bool SerialPort::isOpen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port != nullptr;
}

SerialFailure SerialPort::lastFailure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failure;
}

}  // namespace qv
