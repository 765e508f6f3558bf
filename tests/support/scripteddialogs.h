#pragma once

#include "view/dialogs.h"

#include <QStringList>

#include <functional>

// Dialogs answered by the test: each input() takes the next scripted answer (a missing answer
// is a Cancel), each retryOrClose() the next scripted choice (none: close anyway), each
// offerNewFile() createWhenOffered; each recoveryFailed(), saveFileName() and confirmLoss() the
// next of their scripted answers (none: lose the texts, cancel the file dialog, refuse the loss).
// Everything asked, and every notice withdrawn, is recorded.
namespace morvane::test {

class ScriptedDialogs final : public view::Dialogs
{
public:
    void message(const QString &text) override { messages << text; }

    QString input(const QString &prompt) override
    {
        prompts << prompt;
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }

    bool offerNewFile(const QString &text) override
    {
        offers << text;
        return createWhenOffered;
    }

    bool retryOrClose(const QString &text) override
    {
        retryQuestions << text;
        if (onRetryQuestion)
            onRetryQuestion();
        return retries.isEmpty() ? false : retries.takeFirst();
    }

    void notify(const QString &text) override { notices << text; }
    void withdraw(const QString &text) override { withdrawn << text; }

    RecoveryChoice recoveryFailed(const QString &text) override
    {
        recoveryQuestions << text;
        const RecoveryChoice choice = recoveryChoices.isEmpty() ? RecoveryChoice::Lose
                                                                : recoveryChoices.takeFirst();
        if (onRecoveryQuestion)
            onRecoveryQuestion(choice);
        return choice;
    }

    QString saveFileName(const QString &suggested) override
    {
        suggestedFiles << suggested;
        return savePaths.isEmpty() ? QString() : savePaths.takeFirst();
    }

    bool confirmLoss(const QString &text) override
    {
        lossQuestions << text;
        return lossAnswers.isEmpty() ? false : lossAnswers.takeFirst();
    }

    QStringList messages;
    QStringList notices;
    QStringList withdrawn;
    QStringList prompts;
    QStringList answers;
    QStringList offers;
    bool createWhenOffered = false;
    QStringList retryQuestions;
    QList<bool> retries;
    // Runs while the retry question is open, before the answer is given.
    std::function<void()> onRetryQuestion;
    QStringList recoveryQuestions;
    QList<RecoveryChoice> recoveryChoices;
    // Runs while the recovery question is open, with the answer about to be given.
    std::function<void(RecoveryChoice)> onRecoveryQuestion;
    QStringList suggestedFiles;
    QStringList savePaths;
    QStringList lossQuestions;
    QList<bool> lossAnswers;
};

} // namespace morvane::test
