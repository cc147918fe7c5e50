// The main window: the frame, its thirteen controls with their places, texts, fonts and
// initial states, and the view that the routes drive.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include <QPoint>
#include <QTimer>
#include <QWidget>

#include "app/posted_changes.h"
#include "app/routes.h"
#include "app/view.h"
#include "core/tick_timer.h"
#include "serial/serial.h"

namespace qv {

class PortList;
class FlatProgressBar;
class PictureControl;

class TClassSimpleForm_2130A70 final : public QWidget, public MainView {
    Q_OBJECT

  public:
    // Creates the window, its controls and its routes, with event delivery off.
    // ticks: the upload's tick source (a 1000 ms TickTimer when none is given); guard: which
    // ports an upload may go to.
    explicit TClassSimpleForm_2130A70(std::unique_ptr<TickSource> ticks = nullptr,
                                      SerialOptions serial = {}, UploadGuard guard = {});
    ~TClassSimpleForm_2130A70() override;

    // Start-up: delivery on, the ports listed into portList, the window shown.
    void start();

    MainRoutes& routes() { return *routes_; }
    QWidget* control(Control c) const { return controls_[static_cast<std::size_t>(c)]; }

    // MainView
    void setVisible(Control control, const DataValue& value) override;
    void setEnabled(Control control, const DataValue& value) override;
    void setText(Control control, const std::string& cp1251) override;
    void setPosition(std::int32_t position) override;
    void addEntry(const std::string& cp1251) override;
    void setWindowEnabled(const DataValue& value) override;
    void closeWindow() override;
    void showMessage(const std::string& title, const std::string& text) override;
    void post(std::function<void()> change) override;
    void postValue(Control control, std::function<void()> change) override;

    using QWidget::setEnabled;
    using QWidget::setVisible;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    // Has the window's thread run the posted changes.
    void wake();
    Q_INVOKABLE void runPosted();
    void releaseFocus(Control c);
    void adoptFocus(Control c);

    // The frame: flags, title, icon, the fixed client area, colours and font.
    void setUpFrame();
    // The thirteen controls, each with its place, text, font and initial state.
    void makeControls();
    // errorLabel and checkLabel lie at the top, one under the other, only while shown.
    void dockLabels();

    std::array<QWidget*, kControlCount> controls_{};
    PortList* portList_ = nullptr;
    FlatProgressBar* progressBar_ = nullptr;

    // Moving the window by a free spot of the client area, where the window system cannot.
    bool dragging_ = false;
    QPoint dragOffset_;

    // Changes posted from other threads wait here, so that no object made on the posting
    // thread is passed through the toolkit's queue; values wait for their frame on the timer.
    PostedChanges posted_;
    QTimer valuesTimer_;

    std::unique_ptr<MainRoutes> routes_;
};

using MainWindow = TClassSimpleForm_2130A70;

}  // namespace qv
