#pragma once

#include "link_opener.h"

#include <QUrl>
#include <QWidget>

#include <array>

class QLineEdit;

namespace vessaro::forms {
class Label;
}

namespace vessaro {

// Only web pages are handed to the desktop: an address that would open a
// file or start a program never is.
bool isWebPage(const QUrl &url);

// The promotion panel: five links to shopping pages that turn red under the
// pointer, and a keyword box whose search opens two search pages.
class vbgg : public QWidget
{
    Q_OBJECT

public:
    // An empty opener means the desktop's: QDesktopServices::openUrl.
    explicit vbgg(QWidget *parent = nullptr, LinkOpener opener = {});

protected:
    /** moves over the bare background are UserControl_MouseMove, and stop here */
    void mouseMoveEvent(QMouseEvent *event) override;
    /** Text1's double-click and key-down, which a plain line edit raises no signal for; and the
        window's leave, since the pointer can leave it straight from a link, never crossing the background */
    bool eventFilter(QObject *watched, QEvent *event) override;
    /** watches the window the panel stands in, which is known once it is shown */
    void showEvent(QShowEvent *event) override;

private:
    void Label1_Click(int Index);
    void Label1_MouseMove(int Index, int Button, int Shift, double X, double Y);
    void UserControl_MouseMove(int Button, int Shift, double X, double Y);
    void Label2_Click();
    void Text1_DblClick();
    void Text1_KeyDown(int KeyCode, int Shift);

    void restoreLinkColours();
    void search();
    void OpenLink(const QString &url);

    QLineEdit *Text1 = nullptr;
    std::array<forms::Label *, 5> Label1 {};
    forms::Label *Label2 = nullptr;
    LinkOpener m_opener;
};

} // namespace vessaro
