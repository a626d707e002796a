/*
 * Puts a fixed list of Chinese faces behind the platform's default font.
 */
#include "fonts.h"

#include <QGuiApplication>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::forms {

QStringList chineseFaces()
{
    return { u"AR PL UMing CN"_s, u"Noto Serif CJK SC"_s, u"Noto Sans CJK SC"_s };
}

QFont userInterfaceFont()
{
    QFont font = QGuiApplication::font();
    // The default family stays first, so it still draws the characters it has.
    font.setFamilies(QStringList { font.family() } + chineseFaces());
    return font;
}

} // namespace vessaro::forms
