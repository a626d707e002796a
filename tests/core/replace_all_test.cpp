/*
 * Runs a table of texts, search strings and replacements through replaceAll and compares the whole
 * result of each row.
 */
#include "replace_all.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

TEST(ReplaceAll, ReplacesEveryOccurrenceInOnePass)
{
    struct Case
    {
        QString text, before, after, expected;
    };
    // LF to CR LF must not search its own output again, as that holds LF too. An empty search
    // string leaves the text as it is.
    const Case cases[] = {
        { u""_s, u"\n"_s, u"\r\n"_s, u""_s },
        { u"a\nb\n"_s, u"\n"_s, u"\r\n"_s, u"a\r\nb\r\n"_s },
        { u"\n\n"_s, u"\n"_s, u"\r\n"_s, u"\r\n\r\n"_s },
        { u"a\r\nb\r\n\r\n"_s, u"\r\n"_s, u"\n"_s, u"a\nb\n\n"_s },
        { u"a\r\rb"_s, u"\r\n"_s, u"\n"_s, u"a\r\rb"_s },
        { u"aaa"_s, u"aa"_s, u"b"_s, u"ba"_s }, // left to right, no overlaps
        { u"abc"_s, u""_s, u"x"_s, u"abc"_s },
        { u"短\n网址"_s, u"\n"_s, u"\r\n"_s, u"短\r\n网址"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(vessaro::replaceAll(c.text, c.before, c.after), c.expected);
    }
}
