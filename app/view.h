// What the main window's routes need from the window: a narrow set of operations on its
// controls, and a way to have the window's thread carry out a change later.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/data_value.h"

namespace qv {

// The window's thirteen controls, in creation order (also their stacking order).
enum class Control {
    writeButton,
    deviceText,
    portList,
    progressBar,
    versionLabel,
    crcEdit,
    crcReceivedLabel,
    crcLabel,
    okButton,
    successLabel,
    errorLabel,
    errorIcon,
    checkLabel,
};

inline constexpr int kControlCount = 13;

// The name of a control as the code knows it ("writeButton").
const char* controlName(Control control);

class MainView {
  public:
    virtual ~MainView() = default;

    // Visible and enabled take a value by its truth: false only for the integer 0.
    virtual void setVisible(Control control, const DataValue& value) = 0;
    virtual void setEnabled(Control control, const DataValue& value) = 0;
    // deviceText and crcEdit; the text is Windows-1251 bytes.
    virtual void setText(Control control, const std::string& cp1251) = 0;
    // progressBar; values outside 0 to 1015 are clipped.
    virtual void setPosition(std::int32_t position) = 0;
    // portList: appends an entry (Windows-1251 bytes); selection and edit field stay as they are.
    virtual void addEntry(const std::string& cp1251) = 0;
    // Enables or disables the whole window and so all input to it.
    virtual void setWindowEnabled(const DataValue& value) = 0;
    // Asks the window to close, as if the user had closed it.
    virtual void closeWindow() = 0;
    // Shows a modal message box over the window, with one OK button and plain text
    // (Windows-1251), and returns once the user has closed it. The window's thread only.
    virtual void showMessage(const std::string& title, const std::string& text) = 0;

    // Has the window's thread run `change` later, after whatever it is handling now and after
    // everything posted before; returns at once, from any thread.
    virtual void post(std::function<void()> change) = 0;
    // The same for a change that only sets `control`'s value (its position or its text): a newer
    // one may take its place while it waits, and it may wait up to a frame (PostedChanges).
    virtual void postValue(Control control, std::function<void()> change) = 0;
};

}  // namespace qv
