#pragma once

#include "view/dialogs.h"

#include <QStringList>

#include <functional>

// Dialogs answered by the test: each input() takes the next scripted answer (a missing answer
// is a Cancel), each retryOrClose() the next scripted choice (none: close anyway), each
// offerNewFile() createWhenOffered. Everything
// asked is recorded.
namespace morvane::test {

class ScriptedDialogs final : public Dialogs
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

    QStringList messages;
    QStringList notices;
    QStringList prompts;
    QStringList answers;
    QStringList offers;
    bool createWhenOffered = false;
    QStringList retryQuestions;
    QList<bool> retries;
    // Runs while the retry question is open, before the answer is given.
    std::function<void()> onRetryQuestion;
};

} // namespace morvane::test
