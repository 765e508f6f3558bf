#include "window/morvane.h"

#include "data/dataerror.h"
#include "tools/exitstatus.h"
#include "tools/initcommand.h"
#include "window/boundtextbox.h"
#include "window/form.h"
#include "view/logging.h"
#include "window/windowutilities.h"

#include <QCloseEvent>
#include <QDir>
#include <QIcon>
#include <QLocale>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace morvane {

namespace {

// If no window manager ever activates the window, the Activate handler still runs.
constexpr int activationFallbackMs = 1500;

template<typename T>
T *control(const QHash<QString, QObject *> &objects, const char *name)
{
    T *found = qobject_cast<T *>(objects.value(QString::fromUtf8(name)));
    Q_ASSERT_X(found, "Morvane", name);
    return found;
}

} // namespace

Morvane::Morvane(Dialogs &dialogs, const Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_dialogs(dialogs)
    , m_clock(clock)
    , m_weekly(m_controls, dialogs, clock)
    , m_contacts(m_controls, dialogs)
{
    setObjectName(QStringLiteral("Morvane"));
    setWindowTitle(QStringLiteral("Morvane Dorva"));
    setWindowIcon(form::windowIcon());
    setPalette(form::palette());
    setAutoFillBackground(true);
    setGeometry(form::pixels(form::clientLeftTwips), form::pixels(form::clientTopTwips),
                form::pixels(form::clientWidthTwips), form::pixels(form::clientHeightTwips));

    form::buildInView(this, m_objects);
    takeInViewControls();
    disableKeepAboveWhereItCannotWork();
    createDataSources();
    bindInViewBoxes();
    connectInViewHandlers();
    m_controls.timer1->start();
    m_controls.memo1->setFocus();
}

Morvane::~Morvane()
{
    unload();
}

void Morvane::completeForm()
{
    if (m_complete)
        return;
    m_complete = true;
    form::buildOutOfView(this, m_objects);
    takeOutOfViewControls();
    bindOutOfViewBoxes();
    connectOutOfViewHandlers();
    m_contacts.prepareNameList();
    m_objects.clear();
}

void Morvane::takeInViewControls()
{
    const QHash<QString, QObject *> &objects = m_objects;
    Controls &c = m_controls;
    c.memo1 = control<QPlainTextEdit>(objects, "Mémo1");
    c.memo2 = control<QPlainTextEdit>(objects, "Mémo2");
    c.memo3 = control<QPlainTextEdit>(objects, "Mémo3");
    c.text2 = control<QPlainTextEdit>(objects, "Text2");
    c.label1 = control<QLabel>(objects, "Label1");
    c.semaine = control<QPlainTextEdit>(objects, "semaine");
    c.dateSemaine = control<QLineEdit>(objects, "date_semaine");
    c.choixSemaine = control<QComboBox>(objects, "choix_semaine");
    c.commentaire = control<QPlainTextEdit>(objects, "commentaire");
    c.precedent = control<QPushButton>(objects, "Précédent");
    c.suivant = control<QPushButton>(objects, "suivant");
    c.supMemo = control<QPushButton>(objects, "sup_mémo");
    c.label2 = control<QLabel>(objects, "Label2");
    c.label10 = control<QLabel>(objects, "Label10");
    c.check1 = control<QCheckBox>(objects, "Check1");
    c.pendule = control<QLineEdit>(objects, "pendule");
    c.timer1 = control<QTimer>(objects, "Timer1");
    c.grand = control<QPushButton>(objects, "grand");
    c.reduction = control<QPushButton>(objects, "Réduction");
    c.label8 = control<QLabel>(objects, "Label8");
    c.label9 = control<QLabel>(objects, "Label9");
}

void Morvane::disableKeepAboveWhereItCannotWork()
{
    const QString why = keepAboveUnavailable();
    if (why.isEmpty())
        return;
    for (QWidget *part : std::initializer_list<QWidget *>{m_controls.check1, m_controls.label10}) {
        part->setEnabled(false);
        part->setToolTip(why);
    }
}

void Morvane::takeOutOfViewControls()
{
    const QHash<QString, QObject *> &objects = m_objects;
    Controls &c = m_controls;
    c.label6 = control<QLabel>(objects, "Label6");
    c.choixNom = control<QComboBox>(objects, "choix_nom");
    c.nouveau = control<QPushButton>(objects, "nouveau");
    c.label3 = control<QLabel>(objects, "Label3");
    c.nomPers = control<QLineEdit>(objects, "Nom_pers");
    c.sup = control<QPushButton>(objects, "sup");
    c.label4 = control<QLabel>(objects, "Label4");
    c.tph = control<QPlainTextEdit>(objects, "Tph");
    c.label5 = control<QLabel>(objects, "Label5");
    c.text1 = control<QLineEdit>(objects, "Text1");
    c.precedentNom = control<QPushButton>(objects, "précédent_nom");
    c.label7 = control<QLabel>(objects, "Label7");
    c.fax = control<QLineEdit>(objects, "Fax");
    c.suivantNom = control<QPushButton>(objects, "Suivant_nom");
    c.label11 = control<QLabel>(objects, "Label11");
    c.portable = control<QLineEdit>(objects, "Portable");
    c.line1 = control<QWidget>(objects, "Line1");
    c.line2 = control<QWidget>(objects, "Line2");
    c.line3 = control<QWidget>(objects, "Line3");
    c.line4 = control<QWidget>(objects, "Line4");
}

void Morvane::createDataSources()
{
    using data::DataSource;
    Controls &c = m_controls;
    c.data1 = new DataSource({QStringLiteral("Data1"), QStringLiteral("Morvane.mdb"),
                              QStringLiteral("Tableau_Mémo")},
                             this);
    c.data2 = new DataSource({QStringLiteral("Data2"), QStringLiteral("Morvane"),
                              QStringLiteral("select * from mémo order by semaine")},
                             this);
    c.data3 = new DataSource({QStringLiteral("Data3"), QStringLiteral("Morvane"),
                              QStringLiteral("select * from personne order by nom_pers")},
                             this);
    // The directory's boxes may be bound after the opening: their fields are checked by it.
    c.data3->expectBindings({QStringLiteral("Nom_pers"), QStringLiteral("Tph"),
                             QStringLiteral("E_mail"), QStringLiteral("Fax"),
                             QStringLiteral("Portable")});
    for (data::DataSource *source : {c.data1, c.data2, c.data3})
        connect(source, &data::DataSource::valueRejected, this, &Morvane::valueRejected);
}

namespace {

template<typename Box>
void bindBox(Box *box, data::DataSource *source, const char *field)
{
    source->bind(new BoundTextBox(box, source), QString::fromUtf8(field));
}

// A handler's failure that reaches here is one its steps do not answer: it ends that handler,
// never the program.
template<typename Handler>
auto guarded(Handler handler)
{
    return [handler] {
        try {
            handler();
        } catch (const data::DataError &error) {
            data::traceDropped(lcWindow(), "handler", error);
        }
    };
}

} // namespace

void Morvane::bindInViewBoxes()
{
    const Controls &c = m_controls;
    bindBox(c.memo1, c.data1, "mémo1");
    bindBox(c.memo2, c.data1, "Mémo2");
    bindBox(c.memo3, c.data1, "Mémo3");
    bindBox(c.text2, c.data1, "Mémo4");
    bindBox(c.semaine, c.data2, "Semaine");
    bindBox(c.commentaire, c.data2, "Commentaire");
}

void Morvane::bindOutOfViewBoxes()
{
    const Controls &c = m_controls;
    bindBox(c.nomPers, c.data3, "Nom_pers");
    bindBox(c.tph, c.data3, "Tph");
    bindBox(c.text1, c.data3, "E_mail");
    bindBox(c.fax, c.data3, "Fax");
    bindBox(c.portable, c.data3, "Portable");
}

void Morvane::connectInViewHandlers()
{
    const Controls &c = m_controls;
    connect(c.timer1, &QTimer::timeout, this, &Morvane::timer1Timer);
    connect(c.check1, &QCheckBox::clicked, this, &Morvane::check1Click);
    connect(c.grand, &QPushButton::clicked, this, &Morvane::grandClick);
    connect(c.reduction, &QPushButton::clicked, this, &Morvane::reductionClick);

    weekly::WeeklyMemoBook *w = &m_weekly;
    connect(c.choixSemaine, &QComboBox::activated, this,
            guarded([w] { w->choixSemaineClick(); }));
    connect(c.precedent, &QPushButton::clicked, this, guarded([w] { w->precedentClick(); }));
    connect(c.suivant, &QPushButton::clicked, this, guarded([w] { w->suivantClick(); }));
    connect(c.supMemo, &QPushButton::clicked, this, guarded([w] { w->supMemoClick(); }));
    connect(c.data2, &data::DataSource::begunByTyping, this,
            guarded([w] { w->memoBegunByTyping(); }));
}

void Morvane::connectOutOfViewHandlers()
{
    const Controls &c = m_controls;
    contacts::ContactDirectory *d = &m_contacts;
    connect(c.choixNom, &QComboBox::activated, this, guarded([d] { d->choixNomClick(); }));
    connect(c.precedentNom, &QPushButton::clicked, this,
            guarded([d] { d->precedentNomClick(); }));
    connect(c.suivantNom, &QPushButton::clicked, this, guarded([d] { d->suivantNomClick(); }));
    connect(c.nouveau, &QPushButton::clicked, this, guarded([d] { d->nouveauClick(); }));
    connect(c.sup, &QPushButton::clicked, this, guarded([d] { d->supClick(); }));
}

void Morvane::load()
{
    try {
        m_weekly.startupShare();
    } catch (...) {
        m_dialogs.message(QStringLiteral("Il manque le fichier Morvane.mdb"));
    }
}

namespace {

// A refusal the user sees in a box also goes to standard error, for a start from a terminal or
// a session's log.
void tellOnStandardError(const QString &text)
{
    std::fprintf(stderr, "morvane : %s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace

bool Morvane::openDataSources()
{
    const QDir here = QDir::current();
    using Showing = data::DataSource::Showing;
    // The directory's boxes are out of view when the window opens, and its Activate share
    // reads every person anyway: its records are read after the window shows.
    const std::pair<data::DataSource *, Showing> sources[] = {
        {m_controls.data1, Showing::Now},
        {m_controls.data2, Showing::Now},
        {m_controls.data3, Showing::AtFirstUse},
    };
    bool offered = false;
    for (int i = 0; i < int(std::size(sources)); ++i) {
        const auto &[source, showing] = sources[i];
        const data::OpenProblem problem = source->open(here, showing);
        if (problem.ok())
            continue;
        QString text = data::problemHeadline(problem) + QStringLiteral("\n\n")
                       + data::describeProblem(problem);
        // A first start from the menu has no terminal for that command: the box makes the
        // same file. A missing file is found by the first data source, before any is open.
        if (problem.kind == data::OpenProblem::Kind::Missing && !offered && i == 0) {
            offered = true;
            text += QStringLiteral("\n« Créer un fichier vide » fait de même.");
            tellOnStandardError(text);
            if (!m_dialogs.offerNewFile(text))
                return false;
            QString out;
            QString err;
            QTextStream outStream(&out);
            QTextStream errStream(&err);
            if (tools::initDatabase(here.path(), {}, outStream, errStream) == tools::Success) {
                i = -1; // opened again from the first
                continue;
            }
            text = QStringLiteral("Morvane.mdb n'a pas pu être créé.\n\n") + err.trimmed();
        } else {
            tellOnStandardError(text);
        }
        m_dialogs.message(text);
        return false;
    }
    // With no record in the memo pad's table, one is begun so that its text is kept at close.
    if (m_controls.data1->eof())
        m_controls.data1->addNew();
    return true;
}

bool Morvane::event(QEvent *event)
{
    if (event->type() == QEvent::Show && !m_complete)
        QMetaObject::invokeMethod(this, &Morvane::completeForm, Qt::QueuedConnection);
    if (event->type() == QEvent::Show && !m_activated)
        QTimer::singleShot(activationFallbackMs, this, &Morvane::activate);
    if (event->type() == QEvent::WindowActivate && !m_activated)
        activate();
    return QWidget::event(event);
}

void Morvane::activate()
{
    if (m_activated || m_unloaded)
        return;
    m_activated = true;
    completeForm();
    // The directory's share runs even when the memo book's failed.
    try {
        m_weekly.activationShare();
    } catch (const data::DataError &error) {
        data::traceDropped(lcWindow(), "activating the memo book", error);
    }
    try {
        m_contacts.activationShare();
    } catch (const data::DataError &error) {
        data::traceDropped(lcWindow(), "activating the directory", error);
    }
    Q_EMIT activated();
}

void Morvane::closeEvent(QCloseEvent *event)
{
    unload();
    event->accept();
}

void Morvane::unload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    m_controls.timer1->stop();
    closeDataSource(m_controls.data1, QStringLiteral("du bloc-notes"));
    closeDataSource(m_controls.data2, QStringLiteral("du mémo de la semaine"));
    closeDataSource(m_controls.data3, QStringLiteral("de la fiche du répertoire"));
    Q_EMIT unloaded();
}

void Morvane::closeDataSource(data::DataSource *source, const QString &what)
{
    for (;;) {
        try {
            source->close();
            return;
        } catch (const data::DataError &error) {
            const QString text =
                QStringLiteral("Les modifications %1 n'ont pas pu être enregistrées dans "
                               "Morvane.mdb : %2.\n\nRéessayer, ou fermer sans les enregistrer ?")
                    .arg(what, error.message());
            if (!m_dialogs.retryOrClose(text)) {
                source->discardAndClose();
                return;
            }
        }
    }
}

void Morvane::valueRejected(const QString &message)
{
    m_dialogs.message(message);
}

void Morvane::timer1Timer()
{
    m_controls.pendule->setText(clockText(m_clock.now().time(), QLocale::system()));
}

void Morvane::check1Click()
{
    setKeepAbove(this, m_controls.check1->isChecked());
}

void Morvane::grandClick()
{
    setOuterWidth(this, expandedWidthTwips);
}

void Morvane::reductionClick()
{
    setOuterWidth(this, compactWidthTwips);
}

} // namespace morvane
