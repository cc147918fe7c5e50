/*
 * Maps a control to the spelling of its enumerator, returned as a string literal that lives as
 * long as the program, so nobody has to free it.
 */
#include "app/view.h"

namespace qv {

const char* controlName(Control control) {
    switch (control) {
        case Control::writeButton:
            return "writeButton";
        case Control::deviceText:
            return "deviceText";
        case Control::portList:
            return "portList";
        case Control::progressBar:
            return "progressBar";
        case Control::versionLabel:
            return "versionLabel";
        case Control::crcEdit:
            return "crcEdit";
        case Control::crcReceivedLabel:
            return "crcReceivedLabel";
        case Control::crcLabel:
            return "crcLabel";
        case Control::okButton:
            return "okButton";
        case Control::successLabel:
            return "successLabel";
        case Control::errorLabel:
            return "errorLabel";
        case Control::errorIcon:
            return "errorIcon";
        case Control::checkLabel:
            return "checkLabel";
    }
    // Reached only by a value outside the enumeration, such as a cast from 13; without a default
    // label, a compiler can warn about an enumerator the switch misses.
    return "?";
}

}  // namespace qv
