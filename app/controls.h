// The window's controls that need more than a stock widget: the port list's choice event and
// border, the smooth sunken progress bar, and the error sign picture.
#pragma once

#include <functional>
#include <string>

#include <QComboBox>
#include <QImage>
#include <QProgressBar>
#include <QWidget>

namespace qv {

// An editable combo box whose entries hold their own bytes (Windows-1251) beside the text
// shown. A user's choice of an entry, with the mouse or the arrow keys, is reported on the
// next turn of the event loop, with the entry's bytes; typing into the edit field reports
// nothing. It has a flat single-line border.
class PortList final : public QComboBox {
  public:
    // visibleEntries: how many entries the opened list shows before it scrolls.
    PortList(QWidget* parent, int visibleEntries);

    std::function<void(const std::string& entry)> chosen;

    // Appends an entry; the selection and the edit field stay as they are.
    void addEntry(const std::string& cp1251);
    std::string entry(int index) const;
};

// A continuous bar in the button shadow colour on the button face, in a sunken edge.
class FlatProgressBar final : public QProgressBar {
  public:
    // A range of 0 to maximum, at 0.
    FlatProgressBar(QWidget* parent, int maximum);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shows a picture reduced with smoothing to the largest size that keeps its proportions,
// centred; the free strips and an empty picture show the control's colour.
class PictureControl final : public QWidget {
  public:
    PictureControl(const QImage& picture, QWidget* parent);

    const QImage& picture() const { return picture_; }
    // The picture as drawn: reduced to fit, centred, on the control's colour.
    QImage rendered() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage picture_;
};

}  // namespace qv
