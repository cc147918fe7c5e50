// Identification: sends "VERS" once the chosen port is open and judges every reply piece until
// one names a supported device; then reports the device as identified.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/data_value.h"

namespace qv {

class TClassMultiElementEx_2199E40 {
  public:
    using Output = std::function<void(const DataValue&)>;

    static constexpr std::string_view kCommand = "VERS";
    static constexpr std::string_view kIdentificationWord = "QUORVALINDA";
    // The program's own texts, in UTF-8; the unit shows them in Windows-1251 (see below).
    static constexpr std::string_view kDeviceTemplate = "Устройство: %1   Текущая версия ПО: %2";
    static constexpr std::string_view kNotFoundText = "На этом порту устройств не найдено.";

    // The unit's outputs, by number. Each is a synchronous call; an unset output does nothing.
    struct Outputs {
        Output SendCommand;  // output 0: "VERS", to be written to the port
        Output ShowText;     // output 1: the device text or the not-found text (Windows-1251)
        Output OpenPort;     // output 2: the chosen port's value, unchanged
        Output NoDevice;     // output 3: null, the whole piece, or word 0
        Output DeviceFound;  // output 4: word 0 exactly as received
    };

    TClassMultiElementEx_2199E40();

    Outputs out;

    // Input 0: the port number that opening the chosen port gave, or 0.
    void PortOpened(const DataValue& openResult);
    // Input 1: the user's choice of port.
    void PortChosen(const DataValue& choice);
    // Input 2: one piece received from the port.
    void ReplyPiece(const DataValue& piece);
    // Data output 0: 1 once a reply was recognised, else 0.
    std::int32_t Identified() const { return identified_.load(); }

    // What the last piece judged was cut into at its spaces: word 0 (the identification word
    // as received), the model (word 1) and the version (word 2); all empty after a piece with
    // no space. Read them on the thread that hands the pieces in, for example from the handler
    // of DeviceFound.
    const std::string& word() const { return words_[0]; }
    const std::string& model() const { return words_[1]; }
    const std::string& version() const { return words_[2]; }

    // The program's own texts as the unit shows them, in Windows-1251.
    static std::string deviceTemplate();
    static std::string notFoundText();

  private:
    void fire(const Output& output, const DataValue& value) const;
    void fail(const DataValue& noDeviceValue);

    const std::string deviceTemplate_;
    const std::string notFoundText_;
    std::string words_[3];
    // Read by the receive router, written only on the reply path.
    std::atomic<std::int32_t> identified_{0};
};

using IdentificationUnit = TClassMultiElementEx_2199E40;

// Fills "%1" and "%2" (not followed by a digit) with the two words and turns "%%" into "%".
// Each inserted word is skipped by its own pass, but word 1 is searched for "%2" by the second.
std::string formatDeviceText(std::string_view templ, std::string_view word1,
                             std::string_view word2);

}  // namespace qv
