#include "app/program.h"

#include <string_view>
#include <utility>

#include <QApplication>
#include <QMessageBox>

#include "app/main_window.h"

namespace qv {

bool isInfoRequest(int argc, const char* const* argv) {
    return argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == "/ih";
}

std::unique_ptr<QMessageBox> makeInfoBox() {
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, QStringLiteral("HiAsm Info"),
                                             QStringLiteral("Сделано в HiAsm."), QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    return box;
}

int runProgram(int argc, char** argv, SerialOptions serial) {
    // Decided before the toolkit takes its own options out of the arguments.
    const bool info = isInfoRequest(argc, argv);
    QApplication app(argc, argv);
    if (info) {
        makeInfoBox()->exec();
        return 0;
    }
    {
        // Event delivery is off while everything is made and wired.
        MainWindow window(nullptr, std::move(serial));
        window.start();  // delivery on, the ports listed, the window shown
        QApplication::exec();
        // Closing fired the close event (the port closed) and switched delivery off for good;
        // leaving this scope destroys everything in the reverse order of creation.
    }
    return 0;
}

}  // namespace qv
