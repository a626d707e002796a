#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

namespace vessaro::forms {

// Mouse pointers of a form.
inline constexpr int DefaultPointer = 0;
inline constexpr int HourglassPointer = 11;

// A borderless top-level window skinned by one picture, sized and placed in
// twips. Its load handler runs once, before the window is first shown.
class Form : public QWidget
{
    Q_OBJECT

public:
    explicit Form(QWidget *parent = nullptr);

    // Runs Form_Load the first time, fixes the size, then shows the window.
    void Show();

    // Outer size in twips; the window has no frame, so this is its client area.
    // The size set here or found at Show() is fixed: the user cannot change it.
    int Width() const;
    int Height() const;
    void setWidth(int twips);
    void setHeight(int twips);
    // Moves the window to left, top in twips of the screen; the size stays.
    void Move(int leftTwips, int topTwips);
    void setMousePointer(int pointer);
    int mousePointer() const { return m_mousePointer; }

    // The picture drawn unscaled at the top-left corner.
    void setPicture(const QImage &picture);
    const QImage &picture() const { return m_picture; }

    // Pixels of exactly this colour become see-through and let the mouse
    // pass to whatever lies below.
    void setColorKey(QColor key);

    // Lets the window follow the pointer until the left button is released:
    // the window manager's move loop where there is one, else by hand.
    void startSystemMove();
    bool isMovingByHand() const { return m_movingByHand; }

protected:
    virtual void Form_Load() { }
    // buttons: 1 left, 2 right, 4 middle, added up; shift: 1 Shift, 2 Ctrl, 4 Alt.
    virtual void Form_MouseMove(int buttons, int shift, double x, double y);

    /** draws the skin */
    void paintEvent(QPaintEvent *event) override;
    /** moves over the window's own surface go to Form_MouseMove, or move it by hand */
    void mouseMoveEvent(QMouseEvent *event) override;
    /** remembers where a press began, for a move by hand */
    void mousePressEvent(QMouseEvent *event) override;
    /** ends a move by hand */
    void mouseReleaseEvent(QMouseEvent *event) override;
    /** the mask follows the size, since it is cut from the picture at that size */
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateMask();

    QImage m_picture;
    QColor m_colorKey;
    bool m_colorKeyed = false;
    bool m_loaded = false;
    int m_mousePointer = DefaultPointer;
    bool m_movingByHand = false;
    QPoint m_grabOffset;
};

// The size of the primary screen in twips.
QSize screenSizeInTwips();

} // namespace vessaro::forms
