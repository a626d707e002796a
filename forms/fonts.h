#pragma once

#include <QFont>
#include <QStringList>

namespace vessaro::forms {

// Installed faces with Chinese (GB2312) glyphs, Song style first, from
// Debian's font packages.
QStringList chineseFaces();

// The platform's default user-interface font, taking Chinese characters
// straight from the first installed Chinese face instead of searching the
// system's fonts for one (which costs start-up time and a second face).
QFont userInterfaceFont();

} // namespace vessaro::forms
