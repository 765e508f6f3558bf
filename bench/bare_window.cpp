// The yardstick of the start-up benchmark: a bare Qt window with as many controls of each kind
// as Morvane's, which reads the persons' names from Morvane.mdb of the current directory in one
// query into its name list, is shown, and reports the end of its start-up on its first
// activation, as Morvane does under its logging category morvane.startup, and the end of the
// same steps of its start-up.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QTime>
#include <QTimer>

#include <cstdio>

namespace {

class BareWindow : public QWidget
{
public:
    BareWindow()
    {
        int slot = 0;
        const auto place = [&slot](QWidget *widget) {
            widget->setGeometry(4 + (slot % 4) * 66, 4 + (slot / 4) * 28, 62, 24);
            ++slot;
        };
        for (int i = 0; i < 11; ++i)
            place(new QLabel(QStringLiteral("Label"), this));
        for (int i = 0; i < 7; ++i)
            place(new QPlainTextEdit(QStringLiteral("Text1"), this));
        for (int i = 0; i < 6; ++i)
            place(m_lineEdits[i] = new QLineEdit(QStringLiteral("Text1"), this));
        for (int i = 0; i < 2; ++i) {
            place(m_combos[i] = new QComboBox(this));
            m_combos[i]->setEditable(true);
        }
        for (int i = 0; i < 9; ++i)
            place(new QPushButton(QStringLiteral("<"), this));
        place(new QCheckBox(this));
        for (int i = 0; i < 4; ++i)
            place(new QWidget(this));
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_lineEdits[0]->setText(QTime::currentTime().toString());
        });
        m_timer.start(1000);
        setGeometry(102, 125, 270, 321);
    }

    bool readNames()
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(QStringLiteral("Morvane.mdb"));
        if (!db.open())
            return false;
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("select Nom_pers from personne order by Nom_pers")))
            return false;
        QStringList names;
        while (query.next())
            names << query.value(0).toString();
        m_combos[1]->addItems(names);
        return true;
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::WindowActivate && !m_activated) {
            m_activated = true;
            std::fputs("morvane: start-up done\n", stderr);
            std::fflush(stderr);
        }
        return QWidget::event(event);
    }

private:
    QLineEdit *m_lineEdits[6] = {};
    QComboBox *m_combos[2] = {};
    QTimer m_timer;
    bool m_activated = false;
};

// The same steps as Morvane tells, in milliseconds since main() began.
void stepDone(const QElapsedTimer &clock, const char *step)
{
    std::fprintf(stderr,
                 "morvane: start-up step %s %.2f\n",
                 step,
                 double(clock.nsecsElapsed()) / 1e6);
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    stepDone(clock, "application");
    BareWindow window;
    stepDone(clock, "form");
    if (!window.readNames())
        return 1;
    stepDone(clock, "opening");
    window.show();
    window.activateWindow();
    stepDone(clock, "show");
    return app.exec();
}
