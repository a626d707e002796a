#pragma once

#include <QFont>
#include <QLabel>

namespace vessaro::forms {

// A label of the forms platform: a caption in a rectangle that raises its
// own mouse moves and clicks over the whole rectangle, whatever the length of
// its text. An element of a control array brings its index with every event.
class Label : public QLabel
{
    Q_OBJECT

public:
    static constexpr int NoIndex = -1;

    enum BorderStyle { NoBorder = 0, FixedSingle = 1 };

    // Opaque in the button-face colour, no border, text at the top left.
    explicit Label(QWidget *parent = nullptr, int index = NoIndex);

    int Index() const { return m_index; }

    // Colours are 0xBBGGRR.
    quint32 ForeColor() const { return m_foreColor; }
    void setForeColor(quint32 bgr);
    quint32 BackColor() const { return m_backColor; }
    void setBackColor(quint32 bgr);

    BorderStyle borderStyle() const { return m_borderStyle; }
    void setBorderStyle(BorderStyle style);

Q_SIGNALS:
    // buttons: 1 left, 2 right, 4 middle, added up; shift: 1 Shift, 2 Ctrl,
    // 4 Alt; x and y in twips from the label's top-left corner.
    void MouseMove(int index, int buttons, int shift, double x, double y);
    void Click(int index);

protected:
    /** moves over the label are its own and never reach the surface below */
    void mouseMoveEvent(QMouseEvent *event) override;
    /** press and release of the left button on the label make a click */
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    int m_index;
    quint32 m_foreColor = 0;
    quint32 m_backColor = 0;
    BorderStyle m_borderStyle = NoBorder;
    bool m_pressed = false;
};

// The font of a layout, given in points as laid out at 96 dots per inch. The
// size is fixed in pixels so the layout holds whatever the screen's density.
// Chinese faces that are usually missing here ("宋体") fall back to an
// installed Song-style face with GB2312 glyphs.
QFont layoutFont(const QString &family, double points, bool underline);

} // namespace vessaro::forms
