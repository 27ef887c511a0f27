// The check every family's error table passes: each code up to the Count
// sentinel has its own row, in the order of the codes, with a box the user
// can tell from every other's, and no row reads as success.
#pragma once

#include <QSet>
#include <QString>
#include <QtTest>

#include "errortable.h"

namespace enginetest {

template <typename Code>
void verifyErrorTable(const flashmere::ErrorRow<Code> &(*rowOf)(Code))
{
    QSet<QString> seen;
    for (int code = 0; code < int(Code::Count); ++code) {
        const flashmere::ErrorRow<Code> &row = rowOf(Code(code));
        QCOMPARE(int(row.code), code);
        QVERIFY2(row.text && *row.text, qPrintable(QString::number(code)));
        QVERIFY(row.title);
        QVERIFY(row.result != flashmere::Result::Updated && row.result != flashmere::Result::Stopped);
        const QString box = QString(row.title) + "|" + row.text;
        QVERIFY2(!seen.contains(box), qPrintable(box));
        seen.insert(box);
    }
}

}  // namespace enginetest
