#include "form1.h"

#include "application.h"
#include "conversion.h"
#include "error.h"
#include "image_control.h"
#include "images.h"
#include "text_box.h"
#include "twips.h"
#include "vbgg.h"
#include "window_build_settings.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace vessaro {

namespace {

// The window as laid out, in twips, before Form_Load sizes it to the picture.
constexpr int LaidOutWidth = 6930;
constexpr int LaidOutHeight = 5940;
constexpr int WindowWidth = 6915;
constexpr int WindowHeight = 5940;

// The controls in the order they are created, in twips.
constexpr forms::TwipsRect vbgg1Rect { 240, 5040, 4455, 855 };
constexpr forms::TwipsRect Text2Rect { 270, 3150, 6375, 1815 };
constexpr forms::TwipsRect Text1Rect { 270, 870, 6375, 1815 };
constexpr forms::TwipsRect imgCloseRect { 6330, 0, 615, 315 };
constexpr forms::TwipsRect imgBtnRect { 4920, 5160, 1815, 495 };

constexpr quint32 ColorKey = 0xFF0000; // pure blue, 0xBBGGRR
constexpr int LeftButtonAlone = 1;

const auto WindowCaption = u"Vessaro"_s;

int roundHalfToEven(double value)
{
    const double floor = std::floor(value);
    const double fraction = value - floor;
    if (fraction > 0.5)
        return int(floor) + 1;
    if (fraction < 0.5)
        return int(floor);
    return std::fmod(floor, 2.0) == 0.0 ? int(floor) : int(floor) + 1;
}

template <typename Control>
Control *place(Control *control, const QString &name, const forms::TwipsRect &rect)
{
    control->setObjectName(name);
    control->setGeometry(rect.toPixels());
    return control;
}

} // namespace

Form1::Form1(Form1Options options)
    : m_options(std::move(options))
{
    if (!m_options.endProgram)
        m_options.endProgram = [] { forms::endProgram(0); };

    setObjectName(u"Form1"_s);
    setWindowTitle(WindowCaption);
    setWindowIcon(resources::windowIcon());
    setPicture(resources::backgroundPicture());
    resize(forms::toPixels(LaidOutWidth), forms::toPixels(LaidOutHeight));

    vbgg1 = place(new vbgg(this, m_options.opener), u"vbgg1"_s, vbgg1Rect);
    vbgg1->setVisible(false);
    Text2 = place(new forms::TextBox(this), u"Text2"_s, Text2Rect);
    Text1 = place(new forms::TextBox(this), u"Text1"_s, Text1Rect);
    imgClose = place(new forms::ImageControl(this), u"imgClose"_s, imgCloseRect);
    imgClose->setCursor(resources::handCursor());
    imgBtn = place(new forms::ImageControl(this), u"imgBtn"_s, imgBtnRect);
    imgBtn->setCursor(resources::handCursor());

    setTabOrder(Text1, Text2);
    setTabOrder(Text2, vbgg1);
    Text1->setFocus();

    connect(imgBtn, &forms::ImageControl::Click, this, &Form1::imgBtn_Click);
    connect(imgClose, &forms::ImageControl::Click, this, &Form1::imgClose_Click);
    connect(&m_watcher, &QFutureWatcher<Outcome>::finished, this, &Form1::conversionDone);
}

Form1::~Form1()
{
    // The conversion reports to this window: let it end before the window goes.
    m_cancel = true;
    m_watcher.waitForFinished();
}

QString Form1::sampleInput()
{
    const QString home = u"http://"_s + QString::fromUtf16(build::GuideHost);
    return home + u"\r\n"_s + home + u"/navigate.html"_s;
}

int Form1::centredOffset(int screenTwips, int windowTwips)
{
    return roundHalfToEven((double(screenTwips) - double(windowTwips)) / 2.0);
}

void Form1::Form_Load()
{
    if (m_options.today() >= PanelFirstDay)
        vbgg1->setVisible(true);

    setColorKey(forms::colorFromBgr(ColorKey));

    setWidth(WindowWidth);
    setHeight(WindowHeight);

    const QSize screen = forms::screenSizeInTwips();
    const int left = centredOffset(screen.width(), Width());
    const int top = centredOffset(screen.height(), Height());
    Move(left, top);

    Text1->setText(sampleInput());
}

void Form1::Form_MouseMove(int buttons, int, double, double)
{
    if (buttons == LeftButtonAlone)
        startSystemMove();
}

void Form1::imgBtn_Click()
{
    setMousePointer(forms::HourglassPointer);
    imgBtn->setEnabled(false);
    const QString input = Text1->Text();

    // The service may take its time: the conversion runs beside the window,
    // which keeps painting, moving and closing meanwhile.
    wm::FetchOptions fetchOptions = m_options.fetchOptions;
    fetchOptions.cancel = &m_cancel;
    const ShortUrlService service = m_options.service;
    m_watcher.setFuture(QtConcurrent::run([input, service, fetchOptions, this] {
        QElapsedTimer sinceShown;
        sinceShown.start();
        const auto fetch = [&fetchOptions](const QString &url) { return wm::GetPageText(url, fetchOptions); };
        const auto progress = [this, &sinceShown](qsizetype done, qsizetype total) {
            // A few updates a second are all the title can show.
            if (done != 0 && done != total && sinceShown.elapsed() < 100)
                return;
            sinceShown.restart();
            QMetaObject::invokeMethod(
                this, [this, done, total] { showProgress(done, total); }, Qt::QueuedConnection);
        };
        try {
            return Outcome { chkTheUrl(input, service, fetch, progress), std::nullopt };
        } catch (const Error &error) {
            return Outcome { QString(), error };
        }
    }));
}

void Form1::showProgress(qsizetype done, qsizetype total)
{
    if (isConverting())
        setWindowTitle(u"%1 %2/%3"_s.arg(WindowCaption).arg(done).arg(total));
}

void Form1::conversionDone()
{
    setWindowTitle(WindowCaption);
    if (m_cancel)
        return;
    const Outcome outcome = m_watcher.result();
    if (outcome.error) {
        // The user's list stays where it is; only this conversion is lost.
        setMousePointer(forms::DefaultPointer);
        QMessageBox *box
            = forms::errorMessageBox(this, u"转换失败，输入的网址都还在，可以稍后再试。"_s, *outcome.error);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, this, &Form1::returnToIdle);
        box->open();
        return;
    }
    Text2->setText(outcome.shortUrls);
    returnToIdle();
}

void Form1::returnToIdle()
{
    imgBtn->setEnabled(true);
    setMousePointer(forms::DefaultPointer);
    Q_EMIT conversionFinished();
}

void Form1::imgClose_Click()
{
    m_options.endProgram();
}

void Form1::Form_QueryUnload(bool &, int) { }

void Form1::closeEvent(QCloseEvent *event)
{
    bool cancel = false;
    Form_QueryUnload(cancel, 0);
    m_cancel = true;
    event->accept();
}

} // namespace vessaro
