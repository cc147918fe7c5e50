// Waiting on Windows: an event per wake-up and per interruption, all waited on together with
// WaitForMultipleObjects. The console's termination requests (Ctrl+C, Ctrl+Break, the console
// window closed, log-off, shut-down) come through SetConsoleCtrlHandler, on a thread the system
// makes for each: the handler finds the interruption's event by its name, which holds this
// process's id, so that no state outside the objects is needed.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "core/unique_handle_win32.h"
#include "serial/serial.h"
#include "session/wakeup.h"

namespace qv {
namespace {

HANDLE makeEvent(bool manualReset) {
    const HANDLE event = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (event == nullptr)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateEvent");
    return event;
}

// The name of the event that the console's termination requests set, one per process.
std::wstring requestEventName(DWORD process) {
    return L"Local\\quorvalinda-termination-requests-" + std::to_wstring(process);
}

// Runs on a thread of its own for each request. Ctrl+C and Ctrl+Break are taken here; for the
// others (console closed, log-off, shut-down) the system ends the process once this returns, so
// the handler gives the program a few seconds to close its port first.
BOOL WINAPI onConsoleRequest(DWORD request) {
    const KernelHandle event(
        OpenEventW(EVENT_MODIFY_STATE, FALSE, requestEventName(GetCurrentProcessId()).c_str()));
    if (event.get() == nullptr) return FALSE;  // nobody watches: the system's default
    SetEvent(event.get());
    if (request != CTRL_C_EVENT && request != CTRL_BREAK_EVENT) Sleep(4000);
    return TRUE;
}

}  // namespace

struct Interruption::Impl {
    KernelHandle raised{makeEvent(true)};  // manual reset: once raised, every wait ends
    KernelHandle requests;                 // set by onConsoleRequest, or null
    bool handlerAdded = false;
    std::string failure;
};

Interruption::Interruption(Source source) : impl_(std::make_unique<Impl>()) {
    if (source != Source::TerminationRequests) return;
    Impl& s = *impl_;
    s.requests.reset(
        CreateEventW(nullptr, TRUE, FALSE, requestEventName(GetCurrentProcessId()).c_str()));
    if (s.requests.get() == nullptr) {
        s.failure = systemErrorText(static_cast<int>(GetLastError()));
        return;
    }
    if (!SetConsoleCtrlHandler(onConsoleRequest, TRUE)) {
        s.failure = systemErrorText(static_cast<int>(GetLastError()));
        return;
    }
    s.handlerAdded = true;
}

Interruption::~Interruption() {
    if (impl_->handlerAdded) SetConsoleCtrlHandler(onConsoleRequest, FALSE);
}

const std::string& Interruption::failure() const {
    return impl_->failure;
}

void Interruption::raise() {
    SetEvent(impl_->raised.get());
}

struct Wakeup::Impl {
    KernelHandle event{makeEvent(false)};  // auto reset: a wait takes the notification
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {}

Wakeup::~Wakeup() = default;

void Wakeup::notify() {
    SetEvent(impl_->event.get());
}

Wakeup::Result Wakeup::wait(std::optional<Clock::time_point> deadline,
                            const Interruption* interruption) {
    // The interruption's events first: of several that are set, the wait reports the first, so
    // an interruption wins and leaves the notification for the next wait.
    HANDLE handles[3] = {};
    DWORD count = 0;
    if (interruption != nullptr) {
        handles[count++] = interruption->impl().raised.get();
        if (interruption->impl().requests.get() != nullptr)
            handles[count++] = interruption->impl().requests.get();
    }
    const DWORD notified = count;
    handles[count++] = impl_->event.get();
    for (;;) {
        DWORD timeoutMs = INFINITE;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return Result::Deadline;
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeoutMs = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
        }
        const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
        if (r == WAIT_OBJECT_0 + notified) return Result::Notified;
        if (r < WAIT_OBJECT_0 + notified) return Result::Interrupted;
        if (r == WAIT_TIMEOUT) continue;  // the deadline is judged by the clock above
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "WaitForMultipleObjects");
    }
}

}  // namespace qv
