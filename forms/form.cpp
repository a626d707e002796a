#include "form.h"

#include "event_arguments.h"

#include <QApplication>
#include <QBitmap>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

namespace vessaro::forms {

Form::Form(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setMouseTracking(true);
}

void Form::Show()
{
    if (!m_loaded) {
        m_loaded = true;
        Form_Load();
    }
    // A form has no border to drag: no window manager may resize it.
    setFixedSize(size());
    show();
}

int Form::Width() const
{
    return toTwips(width());
}

int Form::Height() const
{
    return toTwips(height());
}

// The size hints stay fixed at the size the program sets (minimum = maximum),
// so that no window manager offers to resize the form.
void Form::setWidth(int twips)
{
    setFixedSize(toPixels(twips), height());
}

void Form::setHeight(int twips)
{
    setFixedSize(width(), toPixels(twips));
}

void Form::Move(int leftTwips, int topTwips)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
    move(origin + QPoint(toPixels(leftTwips), toPixels(topTwips)));
}

void Form::setMousePointer(int pointer)
{
    if (pointer == m_mousePointer)
        return;
    // The hourglass stands over the whole window, its controls included.
    if (m_mousePointer == HourglassPointer)
        QApplication::restoreOverrideCursor();
    if (pointer == HourglassPointer)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    m_mousePointer = pointer;
}

void Form::setPicture(const QImage &picture)
{
    m_picture = picture;
    updateMask();
    update();
}

void Form::setColorKey(QColor key)
{
    m_colorKey = key;
    m_colorKeyed = true;
    updateMask();
}

void Form::updateMask()
{
    if (!m_colorKeyed || m_picture.isNull())
        return;
    // Cut at the picture's logical size, in the window's own coordinates.
    QImage surface(size(), QImage::Format_RGB32);
    surface.fill(palette().color(QPalette::Window));
    {
        QPainter painter(&surface);
        painter.drawImage(0, 0, m_picture);
    }
    const QImage keyed = surface.createMaskFromColor(m_colorKey.rgb(), Qt::MaskInColor);
    const QRegion visible(QBitmap::fromImage(keyed));
    if (visible == QRegion(rect()))
        clearMask();
    else
        setMask(visible);
}

void Form::startSystemMove()
{
    QWindow *window = windowHandle();
    if (window && window->startSystemMove()) {
        // On X11 the release that ends the move goes to the window manager;
        // let the widgets know the button is up so nothing stays grabbed.
        const QPointF local = mapFromGlobal(QCursor::pos());
        QMouseEvent release(
            QEvent::MouseButtonRelease, local, QCursor::pos(), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(this, &release);
        return;
    }
    m_movingByHand = true;
}

void Form::Form_MouseMove(int, int, double, double) { }

void Form::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(0, 0, m_picture);
}

void Form::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_grabOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void Form::mouseMoveEvent(QMouseEvent *event)
{
    if (m_movingByHand) {
        if (event->buttons() & Qt::LeftButton)
            move(event->globalPosition().toPoint() - m_grabOffset);
        else
            m_movingByHand = false;
        return;
    }
    const MouseArguments mouse = mouseArguments(event);
    Form_MouseMove(mouse.buttons, mouse.shift, mouse.x, mouse.y);
    // Moves come compressed: the one that started a move by hand may be the last.
    if (m_movingByHand)
        move(event->globalPosition().toPoint() - m_grabOffset);
}

void Form::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_movingByHand = false;
}

void Form::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateMask();
}

QSize screenSizeInTwips()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize pixels = screen ? screen->geometry().size() : QSize();
    return { toTwips(pixels.width()), toTwips(pixels.height()) };
}

} // namespace vessaro::forms
