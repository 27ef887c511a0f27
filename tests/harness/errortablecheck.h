// The check every family's error table passes: each code up to the Count
// sentinel has its own row, in the order of the codes, with a name and a
// text; only a "no error" row in the first place reads as success; and,
// where the family's boxes tell failures apart (`distinctBoxes`), no two
// codes show the same box.
#pragma once

#include <QSet>
#include <QString>
#include <QtTest>

#include "errorrow.h"

namespace enginetest {

template <typename Code>
void verifyErrorTable(const flashmere::ErrorRow<Code> &(*rowOf)(Code), bool distinctBoxes = true)
{
    QSet<QString> seen;
    for (int code = 0; code < int(Code::Count); ++code) {
        const flashmere::ErrorRow<Code> &row = rowOf(Code(code));
        QCOMPARE(int(row.code), code);
        QVERIFY2(row.name && *row.name, qPrintable(QString::number(code)));
        QVERIFY2(row.text && *row.text, row.name);
        QVERIFY(row.title);
        QVERIFY(row.result != flashmere::Result::Stopped);
        if (row.result == flashmere::Result::Updated) {
            QVERIFY2(code == 0, row.name);
            continue;
        }
        const QString box = QString(row.title) + "|" + row.text;
        QVERIFY2(!distinctBoxes || !seen.contains(box), qPrintable(box));
        seen.insert(box);
    }
}

}  // namespace enginetest
