#pragma once

#include <QString>
#include <QStringView>

namespace vessaro {

// Every occurrence of before replaced by after, in one pass: linear in the
// length of the text however many lines it has (QString::replace with a
// replacement of another length moves the rest of the text again and again).
QString replaceAll(QStringView text, QStringView before, QStringView after);

} // namespace vessaro
