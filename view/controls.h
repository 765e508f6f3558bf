#pragma once

#include "data/datasource.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

// The 44 controls of the window, by the names the designer gave them. The window creates them
// from its form table (form.cpp); handlers reach the user through these and nothing else.
namespace morvane::view {

struct Controls
{
    // memo pad
    QPlainTextEdit *memo1 = nullptr; // Mémo1
    QPlainTextEdit *memo2 = nullptr; // Mémo2
    QPlainTextEdit *memo3 = nullptr; // Mémo3
    QPlainTextEdit *text2 = nullptr; // Text2
    // weekly memo book
    QLabel *label1 = nullptr;
    QPlainTextEdit *semaine = nullptr;
    QLineEdit *dateSemaine = nullptr;  // date_semaine
    QComboBox *choixSemaine = nullptr; // choix_semaine
    QPlainTextEdit *commentaire = nullptr;
    QPushButton *precedent = nullptr; // Précédent
    QPushButton *suivant = nullptr;
    QPushButton *supMemo = nullptr; // sup_mémo
    // contact directory
    QLabel *label6 = nullptr;
    QComboBox *choixNom = nullptr; // choix_nom
    QPushButton *nouveau = nullptr;
    QLabel *label3 = nullptr;
    QLineEdit *nomPers = nullptr; // Nom_pers
    QPushButton *sup = nullptr;
    QLabel *label4 = nullptr;
    QPlainTextEdit *tph = nullptr; // Tph
    QLabel *label5 = nullptr;
    QLineEdit *text1 = nullptr;          // Text1 (E_mail)
    QPushButton *precedentNom = nullptr; // précédent_nom
    QLabel *label7 = nullptr;
    QLineEdit *fax = nullptr;
    QPushButton *suivantNom = nullptr; // Suivant_nom
    QLabel *label11 = nullptr;
    QLineEdit *portable = nullptr;
    QWidget *line1 = nullptr;
    QWidget *line2 = nullptr;
    QWidget *line3 = nullptr;
    QWidget *line4 = nullptr;
    // title strip and window utilities
    QLabel *label2 = nullptr;
    QLabel *label10 = nullptr;
    QCheckBox *check1 = nullptr;
    QLineEdit *pendule = nullptr;
    QTimer *timer1 = nullptr;
    QPushButton *grand = nullptr;
    QPushButton *reduction = nullptr; // Réduction
    QLabel *label8 = nullptr;
    QLabel *label9 = nullptr;
    // data sources
    data::DataSource *data1 = nullptr;
    data::DataSource *data2 = nullptr;
    data::DataSource *data3 = nullptr;
};

// The text of a text box, whichever kind of box it is.
inline QString textOf(const QPlainTextEdit *box)
{
    return box->toPlainText();
}
inline QString textOf(const QLineEdit *box)
{
    return box->text();
}

} // namespace morvane::view
