#pragma once

#include "application/KBXVerification.h"

#include <QDialog>
#include <QList>
#include <QPointer>

#include <functional>
#include <memory>

namespace Ui {
class KBXTwoStepWindowController;
}
class KBXCodeBox;
class KBXSelectDeviceWindowController;
class QMenu;

// The verification window: six one-digit boxes (the four middle ones for a
// two-step code), submitted as soon as the code is complete; a hint and an error
// line; a menu with other ways to get a code; Cancel when it is a sheet.
//
// It drives one KBXVerification, which decides everything: the window shows what
// it reports and asks it for codes and submissions. What a successful
// verification leads to is up to whoever opened the window (verified()).
class KBXTwoStepWindowController : public QDialog {
    Q_OBJECT
public:
    enum Mode : uint {
        Sheet = 0,      // window-modal on the login window, with Cancel
        StandAlone = 1, // a window of its own, without Cancel
    };

    // A sheet needs its parent window; a stand-alone window has none. The
    // verification becomes a child of this controller.
    KBXTwoStepWindowController(uint mode, KBXVerification *verification, QWidget *parent = nullptr);
    ~KBXTwoStepWindowController() override;

    uint mode() const { return m_mode; }
    uint authType() const;
    KBXVerification *verification() const { return m_verification; }

    // Called when the user cancels a sheet, before it closes.
    void setCancelBlock(std::function<void()> block) { m_cancelBlock = std::move(block); }

    // The code typed so far (the used boxes joined) and whether it is complete.
    QString code() const;
    bool shouldSubmit() const;

    // The six boxes from left to right (the first and last are hidden for two-step).
    QList<KBXCodeBox *> codeFields() const { return m_boxes; }
    // The device sheet in use (none before the first).
    KBXSelectDeviceWindowController *selectDeviceWC() const;
    // The "other ways" menu while it is open.
    QMenu *otherWaysMenu() const;
    bool alreadySendSMS() const { return m_alreadySendSMS; }
    bool alreadySendForHSA() const { return m_alreadySendForHSA; }
    // The window this sheet is attached to (none when stand-alone).
    QWidget *parentWindow() const;

    // The menu entries offered now, in order.
    QStringList otherWayTitles() const;

public Q_SLOTS:
    // Shows the message (an empty one keeps the line's text), empties the boxes
    // and lets the user type a new code.
    void showError(const QString &message);
    void hideError();
    // Empties every box.
    void reset();
    // Cancel: tells the opener, then closes the sheet (nothing when stand-alone).
    void cancel();
    // Opens the menu of other ways under its button.
    void showMenuWhenNotCodeSent();
    // Opens the device sheet to send a two-step code to a trusted device.
    void handleHSA();
    // Sends the code again: to the chosen device (two-step) or by fetching the options (two-factor).
    void handleResendCode();
    // Opens the phone-number sheet for a text message or a call.
    void handleTextMe();
    void handleCallMe();

    void reject() override;

Q_SIGNALS:
    // The code was accepted.
    void verified();
    // A stand-alone window was closed before the code was accepted.
    void closedWithoutVerification();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QList<int> usedBoxes() const;
    void codeEdited(int index, const QString &text);
    void fillFrom(int index, const QString &digits);
    void moveBack(int index);
    void startVarify();
    void endVarify();
    void setFieldsEnabled(bool enabled);
    void focusFirstEmptyBox();
    void openDeviceSheet(uint sheetAuthType, KBXVerification::Channel channel);

    std::unique_ptr<Ui::KBXTwoStepWindowController> ui;
    uint m_mode;
    KBXVerification *m_verification;
    QList<KBXCodeBox *> m_boxes;
    std::function<void()> m_cancelBlock;
    QPointer<KBXSelectDeviceWindowController> m_selectDeviceWC;
    QPointer<QMenu> m_menu;
    bool m_alreadySendSMS = false;
    bool m_alreadySendForHSA = false;
    bool m_verifying = false;     // a code was submitted and its answer is awaited
    bool m_submitWaiting = false; // a complete code waits for a code request to end
    bool m_verified = false;
    bool m_shownOnce = false;
};
