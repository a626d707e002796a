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
#include <QDateTime>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPainter>
#include <QShortcut>
#include <QTranslator>
#include <QtConcurrent/QtConcurrentRun>

#include <curl/curl.h>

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

// Drawn elements of the background picture, in its pixels: the free part of
// the title strip, between the title and the caption glyphs, and the convert
// button with its outline.
constexpr QRect ProgressArea { 110, 0, 252, 31 };
constexpr QRect ConvertButtonArea { 326, 343, 120, 32 };
// The button is drawn over by the body's light blue-grey, part-transparent:
// it looks greyed out, its word still readable.
constexpr QColor DimmedButtonVeil { 230, 244, 250, 160 };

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

// libcurl's and our own common errors in the window's language, with the
// original text after it for whoever looks further.
Error inChinese(const Error &error)
{
    QString sentence;
    switch (error.number()) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        sentence = u"服务的地址用了不支持的协议。"_s;
        break;
    case CURLE_URL_MALFORMAT:
        sentence = u"服务的地址格式不对。"_s;
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        sentence = u"找不到代理服务器。"_s;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        sentence = u"找不到服务的主机，请检查网络和主机名。"_s;
        break;
    case CURLE_COULDNT_CONNECT:
        sentence = u"无法连接到服务，服务可能没有运行。"_s;
        break;
    case CURLE_PARTIAL_FILE:
        sentence = u"回复不完整，连接提前断开了。"_s;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        sentence = u"请求超时：服务太久没有送来数据，或没有在限定时间内答完。"_s;
        break;
    case CURLE_SSL_CONNECT_ERROR:
        sentence = u"无法建立安全连接。"_s;
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        sentence = u"重定向次数太多。"_s;
        break;
    case CURLE_GOT_NOTHING:
        sentence = u"服务什么也没有回复。"_s;
        break;
    case CURLE_SEND_ERROR:
        sentence = u"发送请求时连接断开了。"_s;
        break;
    case CURLE_RECV_ERROR:
        sentence = u"接收回复时连接断开了。"_s;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        sentence = u"服务的证书无法验证。"_s;
        break;
    case wm::ReplyTooLargeError:
        sentence = u"服务的回复太大。"_s;
        break;
    case wm::CancelledError:
        sentence = u"转换已按 Esc 停止。"_s;
        break;
    case KeyRefusedError:
        sentence = u"服务拒绝了应用密钥。"_s;
        break;
    case ServiceBusyError:
        sentence = u"服务一直繁忙，多次重试仍被拒绝。"_s;
        break;
    default:
        return error;
    }
    return Error(error.number(), sentence + u"\n（"_s + error.description() + u"）"_s);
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
    connect(&m_watcher, &QFutureWatcher<ConversionResult>::finished, this, &Form1::conversionDone);

    // Ctrl+Enter converts, as the button does; Esc stops a conversion.
    for (const QKeySequence &keys :
        { QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter) }) {
        auto *convert = new QShortcut(keys, this);
        connect(convert, &QShortcut::activated, this, [this] {
            if (imgBtn->isEnabled())
                imgBtn_Click();
        });
    }
    auto *stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(stop, &QShortcut::activated, this, &Form1::stopConversion);

    m_titleTimer.setInterval(100);
    connect(&m_titleTimer, &QTimer::timeout, this, &Form1::showProgress);
}

Form1::~Form1()
{
    // The conversion reports to this window: let it end before the window goes.
    m_cancel = true;
    m_watcher.waitForFinished();
    // The hourglass is pushed for the whole application: it must not outlive the window.
    setMousePointer(forms::DefaultPointer);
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
    // A first paste or keystroke replaces the sample instead of joining it.
    Text1->selectAll();
}

void Form1::Form_MouseMove(int buttons, int, double, double)
{
    if (buttons == LeftButtonAlone)
        startSystemMove();
}

void Form1::imgBtn_Click()
{
    m_cancel = false;
    m_closed = false;
    setMousePointer(forms::HourglassPointer);
    setConvertEnabled(false);
    const QString input = Text1->Text();
    // The messages name lines of this text: it stays as it is until the run ends.
    Text1->setReadOnly(true);
    // Whatever the run ends with, the lower box holds this run's results only.
    Text2->setText(QString());

    m_done = 0;
    m_total = 0;
    m_waitingUntilMs = 0;
    m_titleTimer.start();

    // The service may take its time: the conversion runs beside the window,
    // which keeps painting, moving and closing meanwhile.
    ConversionOptions options;
    options.fetch = m_options.fetchOptions;
    options.fetch.cancel = &m_cancel;
    options.parallel = m_options.parallel;
    options.progress = [this](qsizetype done, qsizetype total) {
        m_total = total;
        m_done = done;
        m_waitingUntilMs = 0;
    };
    options.retryNotice = [this](qsizetype line, int status, std::chrono::seconds wait) {
        m_waitingLine = line;
        m_waitingStatus = status;
        m_waitingUntilMs = QDateTime::currentMSecsSinceEpoch() + qint64(wait.count()) * 1000;
    };
    const ShortUrlService service = m_options.service;
    m_watcher.setFuture(
        QtConcurrent::run([input, service, options] { return convertText(input, service, options); }));
    showProgress();
}

void Form1::showProgress()
{
    if (!isConverting())
        return;
    QString title = u"%1 %2/%3"_s.arg(WindowCaption).arg(m_done.load()).arg(m_total.load());
    const qint64 left = m_waitingUntilMs.load() - QDateTime::currentMSecsSinceEpoch();
    if (left > 0) {
        title += u" 第 %1 行：服务繁忙（HTTP %2），等待 %3 秒"_s.arg(m_waitingLine.load())
                     .arg(m_waitingStatus.load())
                     .arg((left + 999) / 1000);
    }
    if (windowTitle() != title)
        setWindowTitle(title);

    // The window has no title bar: the taskbar shows the title above, and the
    // user looking at the window sees this.
    const QString shown = left > 0
        ? u"服务繁忙，等待 %1 秒（第 %2 行）"_s.arg((left + 999) / 1000).arg(m_waitingLine.load())
        : u"正在转换 %1/%2"_s.arg(m_done.load()).arg(m_total.load());
    if (m_progressShown != shown) {
        m_progressShown = shown;
        update(ProgressArea);
    }
}

void Form1::paintEvent(QPaintEvent *event)
{
    Form::paintEvent(event);
    QPainter painter(this);
    if (!m_progressShown.isEmpty()) {
        painter.setPen(Qt::white);
        painter.drawText(ProgressArea, Qt::AlignLeft | Qt::AlignVCenter,
            fontMetrics().elidedText(m_progressShown, Qt::ElideRight, ProgressArea.width()));
    }
    if (!imgBtn->isEnabled())
        painter.fillRect(ConvertButtonArea, DimmedButtonVeil);
}

void Form1::setConvertEnabled(bool enabled)
{
    imgBtn->setEnabled(enabled);
    update(ConvertButtonArea);
}

void Form1::stopConversion()
{
    if (isConverting())
        m_cancel = true;
}

QString Form1::linesWithoutShortUrl(const ConversionResult &result) const
{
    QStringList parts;
    if (const qsizetype none = result.withoutShortUrl()) {
        QStringList named;
        for (const LineOutcome &outcome : result.outcomes) {
            if (!outcome.shortUrl.isEmpty())
                continue;
            if (named.size() == LinesNamed) {
                named << u"……"_s;
                break;
            }
            named << u"第 %1 行（%2）"_s.arg(outcome.inputLine).arg(outcome.reason());
        }
        parts << u"%1 行没有得到短网址：%2"_s.arg(none).arg(named.join(u"、"_s));
    }
    if (!result.passedOver.empty()) {
        QStringList named;
        for (qsizetype line : result.passedOver) {
            if (named.size() == LinesNamed) {
                named << u"……"_s;
                break;
            }
            named << u"第 %1 行"_s.arg(line);
        }
        parts << u"%1 个非空行不以 http:// 或 https:// 开头，已跳过：%2"_s.arg(result.passedOver.size())
                     .arg(named.join(u"、"_s));
    }
    return parts.join(u"\n"_s);
}

void Form1::conversionDone()
{
    m_titleTimer.stop();
    setWindowTitle(WindowCaption);
    m_progressShown.clear();
    update(ProgressArea);
    if (m_closed) {
        // A closed window shows nothing, but is left ready for another showing.
        returnToIdle();
        return;
    }
    const ConversionResult result = m_watcher.result();
    // What was gathered is kept, also when a failure ended the conversion.
    Text2->setText(result.shortUrls());
    const QString gaveNone = linesWithoutShortUrl(result);
    if (result.error) {
        // The user's list stays where it is; so do the short URLs made before the failure.
        setMousePointer(forms::DefaultPointer);
        QString heading
            = u"转换在第 %1 行停止。之前得到的 %2 个结果已放在下方的框中，输入的网址都还在，可以稍后再试。"_s
                  .arg(result.stoppedAtLine)
                  .arg(result.outcomes.size());
        if (!gaveNone.isEmpty())
            heading += u"\n\n"_s + gaveNone;
        QMessageBox *box = forms::errorMessageBox(this, heading, inChinese(*result.error));
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, this, &Form1::returnToIdle);
        box->open();
        return;
    }
    returnToIdle();
    if (!gaveNone.isEmpty()) {
        QMessageBox *box = forms::messageBox(this, QMessageBox::Warning, WindowCaption, gaveNone);
        box->setObjectName(u"summaryMessage"_s);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
}

void Form1::returnToIdle()
{
    Text1->setReadOnly(false);
    setConvertEnabled(true);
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
    if (cancel) {
        event->ignore();
        return;
    }
    if (isConverting()) {
        m_closed = true;
        m_cancel = true;
    }
    event->accept();
}

void loadChineseQtTranslations(QCoreApplication &app)
{
    auto *translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), u"qtbase"_s, u"_"_s,
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

} // namespace vessaro
