// What the session knows when a device is identified or an upload fails, handed to the front
// ends with the event, so that none of them rebuilds it from the units' outputs.
#pragma once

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
    LineGone,  // the line went away (the device hung up, the adapter was pulled)
};

struct UploadFailure {
    FailureKind kind = FailureKind::TimeOut;
    std::string answerHex;  // the mismatching piece in hex form (Mismatch only)
    std::int32_t pagesAcknowledged = 0;
    std::string expectedCrc;  // the running CRC text the device should have sent back
};

}  // namespace qv
