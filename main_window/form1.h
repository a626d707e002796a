#pragma once

#include "conversion.h"
#include "error.h"
#include "form.h"
#include "link_opener.h"
#include "service_settings.h"
#include "web_fetch.h"

#include <QCoreApplication>
#include <QDate>
#include <QFutureWatcher>
#include <QTimer>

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
    // Requests under way at once.
    int parallel = ConversionOptions::defaultParallel();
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

    // What the title strip of the skin says of the conversion under way;
    // empty when idle, when the skin is the picture alone.
    QString progressShown() const { return m_progressShown; }

    // How many lines a message names at most.
    static constexpr qsizetype LinesNamed = 5;

Q_SIGNALS:
    // A conversion has put its result into Text2, or its error has been shown.
    void conversionFinished();

protected:
    void Form_Load() override;
    void Form_MouseMove(int buttons, int shift, double x, double y) override;
    /** the window is asked to close: unless Form_QueryUnload refuses, a conversion under way is given up */
    void closeEvent(QCloseEvent *event) override;
    /** draws the progress over the title strip and a dimmed convert button while it is disabled */
    void paintEvent(QPaintEvent *event) override;
    // Asked before the window closes; setting cancel keeps it open. Never refuses here.
    virtual void Form_QueryUnload(bool &cancel, int unloadMode);

private:
    void imgBtn_Click();
    void imgClose_Click();
    void conversionDone();
    void showProgress();
    void returnToIdle();
    void setConvertEnabled(bool enabled);
    void stopConversion();
    QString linesWithoutShortUrl(const ConversionResult &result) const;

    Form1Options m_options;
    vbgg *vbgg1 = nullptr;
    forms::TextBox *Text2 = nullptr;
    forms::TextBox *Text1 = nullptr;
    forms::ImageControl *imgClose = nullptr;
    forms::ImageControl *imgBtn = nullptr;

    QFutureWatcher<ConversionResult> m_watcher;
    std::atomic_bool m_cancel { false };
    // The window was closed while converting: nothing more is shown.
    bool m_closed = false;

    // Progress as the conversion last told it; the title reads it a few
    // times a second, so the last count always shows.
    std::atomic<qsizetype> m_done { 0 };
    std::atomic<qsizetype> m_total { 0 };
    std::atomic<qsizetype> m_waitingLine { 0 };
    std::atomic<int> m_waitingStatus { 0 };
    std::atomic<qint64> m_waitingUntilMs { 0 };
    QTimer m_titleTimer;
    QString m_progressShown;
};

// Loads Qt's own Chinese translations, so that the text boxes' context menu
// and the message boxes' buttons speak the window's language.
void loadChineseQtTranslations(QCoreApplication &app);

} // namespace vessaro
