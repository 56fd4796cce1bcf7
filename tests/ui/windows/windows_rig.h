#pragma once

// The sign-in windows on top of the business layer of the account tests: a UI
// coordinator that opens the real windows and records the rest, and helpers to
// type into them and to read what reached the sandbox.

#include "application/test_itcmodule_rig.h"

#include "application/AESCrypt.h"
#include "ui/windows/KBXCodeBox.h"
#include "ui/windows/KBXLoginWindowController.h"
#include "ui/windows/KBXSelectDeviceWindowController.h"
#include "ui/windows/KBXSignInWindows.h"
#include "ui/sales/KBXSpinner.h"
#include "ui/windows/KBXTwoStepWindowController.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>

namespace kbxwindows {

using namespace kbxaccounts;

inline const QString TwoStep = QString::fromLatin1(kbxtest::sandbox::kTwoStep);
inline const QString TwoFactor = QString::fromLatin1(kbxtest::sandbox::kTwoFactor);

// The desktop's coordinator as far as signing in goes.
class DesktopUI : public KBXUICoordinator {
public:
    explicit DesktopUI(KBXBizLayer *biz)
        : windows([biz] { return biz; })
    {
    }
    KBXSignInWindows windows;
    QStringList calls;
    void showLoginWindow() override { windows.showLoginWindow(); }
    void showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                    const std::optional<QJsonArray> &devices) override
    {
        windows.showTwoStepWindowWithEmail(email, password, authType, devices);
    }
    void showPopup() override { calls << QStringLiteral("showPopup"); }
    void hidePopup() override { calls << QStringLiteral("hidePopup"); }
    void logout() override { calls << QStringLiteral("logout"); }
};

struct WindowsRig {
    Rig rig;
    DesktopUI ui;
    explicit WindowsRig(kbxtest::KBXSandboxProcess *sandbox)
        : rig(sandbox)
        , ui(rig.biz.get())
    {
        rig.biz->setUILayer(&ui);
    }
    ~WindowsRig() { rig.biz->setUILayer(nullptr); }

    KBXLoginWindowController *login() const { return ui.windows.loginWC(); }

    // Verification codes the sandbox received, in order.
    QStringList submittedCodes() const
    {
        QStringList codes;
        for (const QJsonObject &entry : rig.sandbox->requestLog(QStringLiteral("identity"))) {
            if (entry.value(QLatin1String("method")).toString() != QLatin1String("POST")
                || !entry.value(QLatin1String("path")).toString().endsWith(QLatin1String("/securitycode")))
                continue;
            // JSON or form-encoded, the code is the last run of digits in the body.
            static const QRegularExpression digits(QStringLiteral("(\\d+)\\D*$"));
            codes << digits.match(entry.value(QLatin1String("body")).toString()).captured(1);
        }
        return codes;
    }
    int identityRequests() const { return rig.sandbox->requestLog(QStringLiteral("identity")).size(); }
};

template <typename T>
T *child(QWidget *window, const char *name)
{
    T *w = window->findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

inline QLineEdit *emailField(QWidget *w) { return child<QLineEdit>(w, "emailField"); }
inline QLineEdit *passwordField(QWidget *w) { return child<QLineEdit>(w, "passwordField"); }
inline QPushButton *signInButton(QWidget *w) { return child<QPushButton>(w, "signInButton"); }
inline QLabel *errorMessage(QWidget *w) { return child<QLabel>(w, "errorMessage"); }
inline KBXSpinner *indicator(QWidget *w) { return child<KBXSpinner>(w, "indicator"); }

// Types into the box that has the window's cursor, one key per character
// ("\b" is Backspace), as a person would.
inline void typeCode(KBXTwoStepWindowController *w, const QString &keys)
{
    for (const QChar c : keys) {
        auto *box = qobject_cast<KBXCodeBox *>(w->focusWidget());
        if (!box)
            qFatal("no code box has the cursor");
        if (c == QLatin1Char('\b'))
            QTest::keyClick(box, Qt::Key_Backspace);
        else
            QTest::keyClicks(box, QString(c));
    }
}

// Pastes text with the keyboard into the box that has the cursor.
inline void pasteCode(KBXTwoStepWindowController *w, const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    auto *box = qobject_cast<KBXCodeBox *>(w->focusWidget());
    if (!box)
        qFatal("no code box has the cursor");
    QTest::keySequence(box, QKeySequence::Paste);
}

inline QList<KBXCodeBox *> usedBoxes(KBXTwoStepWindowController *w)
{
    QList<KBXCodeBox *> out;
    for (KBXCodeBox *box : w->codeFields())
        if (!box->isHidden())
            out << box;
    return out;
}

// Waiting for a code: the boxes are empty and enabled and the spinner has stopped.
inline bool waitingForCode(KBXTwoStepWindowController *w)
{
    for (KBXCodeBox *box : usedBoxes(w))
        if (!box->text().isEmpty() || !box->isEnabled())
            return false;
    return !w->findChild<KBXSpinner *>(QStringLiteral("progressIndicator"))->isAnimating();
}

inline QString errorText(KBXTwoStepWindowController *w)
{
    auto *label = child<QLabel>(w, "errorLabel");
    return label->isVisible() ? label->text() : QString();
}
inline QString hintText(KBXTwoStepWindowController *w) { return child<QLabel>(w, "hintLabel")->text(); }

// Opens the menu of other ways, checks its entries and chooses one.
inline QStringList openOtherWays(KBXTwoStepWindowController *w, const QString &choose = {})
{
    QTest::mouseClick(child<QPushButton>(w, "otherWayButton"), Qt::LeftButton);
    QMenu *menu = w->otherWaysMenu();
    if (!menu)
        return {QStringLiteral("no menu")};
    QStringList titles;
    QAction *chosen = nullptr;
    for (QAction *action : menu->actions()) {
        titles << action->text();
        if (action->text() == choose)
            chosen = action;
    }
    menu->close();
    if (chosen)
        chosen->trigger();
    return titles;
}

// Picks a row of the device sheet that is open on the window.
inline void pickDevice(KBXTwoStepWindowController *w, int row)
{
    QListWidget *list = w->selectDeviceWC()->tableView();
    const QRect rect = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

} // namespace kbxwindows
