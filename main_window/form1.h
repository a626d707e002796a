#pragma once

#include "error.h"
#include "form.h"
#include "link_opener.h"
#include "service_settings.h"
#include "web_fetch.h"

#include <QDate>
#include <QFutureWatcher>

#include <atomic>
#include <functional>
#include <optional>

namespace vessaro {

class vbgg;

namespace forms {
class ImageControl;
class TextBox;
} // namespace forms

struct Form1Options
{
    ShortUrlService service = ShortUrlService::builtIn();
    // Today's local date; the promotion panel shows from its first day on.
    std::function<QDate()> today = [] { return QDate::currentDate(); };
    wm::FetchOptions fetchOptions;
    // Hands the panel's pages to the desktop; empty means the default browser.
    LinkOpener opener;
    // What the close glyph does: end the process at once.
    std::function<void()> endProgram;
};

// The program's window: long URLs in Text1, short URLs in Text2, the convert
// and close glyphs drawn on its skin, and the promotion panel.
class Form1 : public forms::Form
{
    Q_OBJECT

public:
    explicit Form1(Form1Options options = {});
    ~Form1() override;

    // The promotion panel shows from this day on.
    static inline const QDate PanelFirstDay { 2012, 4, 20 };

    // The sample input: the shopping guide's home page and its navigation page.
    static QString sampleInput();

    // Half the difference, rounded to the nearest twip, a half going to the
    // even neighbour; negative when the screen is smaller than the window.
    static int centredOffset(int screenTwips, int windowTwips);

    bool isConverting() const { return m_watcher.isRunning(); }

Q_SIGNALS:
    // A conversion has put its result into Text2, or its error has been shown.
    void conversionFinished();

protected:
    void Form_Load() override;
    void Form_MouseMove(int buttons, int shift, double x, double y) override;
    /** the window is asked to close: never refused; a conversion under way is given up */
    void closeEvent(QCloseEvent *event) override;

private:
    void imgBtn_Click();
    void imgClose_Click();
    void Form_QueryUnload(bool &cancel, int unloadMode);
    void conversionDone();
    void showProgress(qsizetype done, qsizetype total);
    void returnToIdle();

    Form1Options m_options;
    vbgg *vbgg1 = nullptr;
    forms::TextBox *Text2 = nullptr;
    forms::TextBox *Text1 = nullptr;
    forms::ImageControl *imgClose = nullptr;
    forms::ImageControl *imgBtn = nullptr;

    // What a conversion brings back: the short URLs, or the error that ended it.
    struct Outcome
    {
        QString shortUrls;
        std::optional<Error> error;
    };
    QFutureWatcher<Outcome> m_watcher;
    std::atomic_bool m_cancel { false };
};

} // namespace vessaro
