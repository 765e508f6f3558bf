#include "peers/textmerge.h"

#include <QTest>

using namespace morvane;

// A memo changed on two sides keeps both texts, and a text that already holds that merge is
// not merged again: the sync and the window both write by this rule.
class TestTextMerge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mergedTextsKeepBoth_data();
    void mergedTextsKeepBoth();
};

void TestTextMerge::mergedTextsKeepBoth_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("merged");

    const QString separator = QStringLiteral("\n—— version du serveur ——\n");
    QTest::newRow("different") << "ici"
                               << "là-bas"
                               << "ici" + separator + "là-bas";
    QTest::newRow("equal") << "même"
                           << "même"
                           << "même";
    QTest::newRow("server already holds this merge") << "ici"
                                                     << "ici" + separator + "là-bas"
                                                     << "ici" + separator + "là-bas";
    QTest::newRow("server holds a merge of another text")
        << "ici"
        << "ailleurs" + separator + "là-bas"
        << "ici" + separator + "ailleurs" + separator + "là-bas";
}

void TestTextMerge::mergedTextsKeepBoth()
{
    QFETCH(QString, local);
    QFETCH(QString, server);
    QFETCH(QString, merged);
    QCOMPARE(peers::mergeTexts(local, server), merged);
}

QTEST_GUILESS_MAIN(TestTextMerge)
#include "tst_textmerge.moc"
