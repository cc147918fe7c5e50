// The Windows line settings and error vocabulary.
#include "serial/win32_line.h"

#include <string>

namespace qv::serial_detail {

std::string devicePath(const std::string& name) {
    return "\\\\.\\" + name;
}

void applyLineSettings(DCB& dcb) {
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = kLineRate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // The flag word afresh: every bit not named here is off.
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = TRUE;
    dcb.fDummy2 = 0;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = kQueueSize / 4;
    dcb.XoffLim = kQueueSize / 4;
    dcb.EvtChar = 0;
}

COMMTIMEOUTS lineTimeouts() {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(kWriteTimePerByte.count());
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(kWriteTimeFixed.count());
    return timeouts;
}

SerialError openErrorKind(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:  // a port that another program holds open
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return SerialError::Busy;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NO_SYSTEM_RESOURCES:
            return SerialError::Resource;
        case ERROR_PRIVILEGE_NOT_HELD:
            return SerialError::Permission;
        default:  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, a device that went away
            return SerialError::NotFound;
    }
}

std::string systemText(DWORD error, DWORD language) {
    // The wide text, made UTF-8: the ANSI code page would give a Russian system's messages as
    // Windows-1251 bytes, which the flasher shows only as escapes.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr,
                                             0, nullptr, nullptr);
        if (size > 0) {
            text.assign(static_cast<std::size_t>(size), '\0');
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size,
                                nullptr, nullptr);
        }
    }
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(error);
    return text;
}

}  // namespace qv::serial_detail

namespace qv {

std::string systemErrorText(int error) {
    return serial_detail::systemText(static_cast<DWORD>(error));
}

std::string systemErrorTextInEnglish(int error) {
    // Without English texts installed the call fails, and the number stands alone.
    return serial_detail::systemText(static_cast<DWORD>(error),
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
}

}  // namespace qv
