/*
 * Copies the stretches between matches into a new string, with the replacement between them.
 */
#include "replace_all.h"

namespace vessaro {

QString replaceAll(QStringView text, QStringView before, QStringView after)
{
    // An empty pattern would match at the same place for ever, so the loop would not end.
    if (before.isEmpty())
        return text.toString();
    QString result;
    result.reserve(text.size() + (after.size() > before.size() ? text.size() / 8 : 0));
    qsizetype from = 0;
    for (qsizetype at = text.indexOf(before); at >= 0; at = text.indexOf(before, from)) {
        result.append(text.mid(from, at - from));
        result.append(after);
        from = at + before.size();
    }
    result.append(text.mid(from));
    return result;
}

} // namespace vessaro
