#pragma once

// How GoogleTest prints Qt's values in failure messages. QString lives in the
// global namespace, so its printer must too.
#include "test_helpers.h"

#include <QString>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << vessaro::test::show(text) << '"';
}
