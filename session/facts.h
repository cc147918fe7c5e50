// What the session knows when a device is identified or an upload fails, handed to the front
// ends with the event, so that none of them rebuilds it from the units' outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// The device the identification unit found. The texts are the device's own bytes
// (Windows-1251, untrusted): convert and escape them before showing them.
struct DeviceIdentity {
    std::string deviceText;  // "Устройство: %1   Текущая версия ПО: %2" as the unit built it
    std::string word;     // the identification word, letter case as received
    std::string model;    // word 1 of the reply
    std::string version;  // word 2 of the reply
};

enum class FailureKind {
    Mismatch,  // an answer that is neither the page acknowledgement nor the final answer
    TimeOut,   // three ticks without any answer
    // Every page was confirmed, but the start command did not leave: the system did not take
    // all of it, or the driver's output queue did not empty in time. The device holds the
    // whole image and was not started.
    NotStarted,
    LineGone,  // the line went away (the device hung up, the adapter was pulled)
};

struct UploadFailure {
    FailureKind kind = FailureKind::TimeOut;
    std::string answerHex;  // the mismatching piece (Mismatch), the final answer (NotStarted)
    std::int32_t pagesAcknowledged = 0;
    std::string expectedCrc;  // the running CRC text the device should have sent back
    // TimeOut: how many bytes of the awaited answer had come (the first part of an answer,
    // held for its rest), and how long the whole answer is.
    std::size_t answerBytesReceived = 0;
    std::size_t answerBytesExpected = 0;
    // NotStarted: how many bytes of the start command the system took, of how many.
    std::size_t startBytesTaken = 0;
    std::size_t startBytes = 0;
};

}  // namespace qv
