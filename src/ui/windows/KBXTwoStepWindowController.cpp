/*
 * Runs the verification-code dialog on top of one KBXVerification. Typing, pasting and backspace
 * in the boxes pass through codeEdited, fillFrom and moveBack, which keep one digit per used box
 * and move the focus; once shouldSubmit sees every used box filled, startVarify disables the boxes
 * and submits, or marks the code as waiting while a code request is busy. The verification's
 * signals drive the rest: busyChanged releases a waiting code, codeSent updates the hint and the
 * menu's titles, failures reach showError, which empties the boxes, and verified ends the wait.
 * For authType 0 only the four middle boxes count and the device sheet opens on first show.
 */
#include "KBXTwoStepWindowController.h"
#include "ui_KBXTwoStepWindowController.h"

#include "KBXCodeBox.h"
#include "KBXSelectDeviceWindowController.h"

#include <QMenu>
#include <QTimer>

namespace {
// Keeps only the ASCII digits, in order: "12 3-4" gives "1234"; anything else is dropped.
QString digitsOf(const QString &text)
{
    QString out;
    for (const QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            out += c;
    return out;
}
} // namespace

KBXTwoStepWindowController::KBXTwoStepWindowController(uint mode, KBXVerification *verification, QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::KBXTwoStepWindowController>())
    , m_mode(mode)
    , m_verification(verification)
{
    Q_ASSERT(verification);
    ui->setupUi(this);
    // The verification is deleted with this dialog.
    m_verification->setParent(this);
    // The list order is the box index that usedBoxes and the per-box lambdas refer to.
    m_boxes = {ui->codeField1, ui->codeField2, ui->codeField3, ui->codeField4, ui->codeField5, ui->codeField6};

    QFont title = ui->titleLabel->font();
    title.setPixelSize(17);
    title.setBold(true);
    ui->titleLabel->setFont(title);
    ui->errorLabel->hide();
    QSizePolicy keepPlace = ui->progressIndicator->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true); // nothing moves when it comes and goes
    ui->progressIndicator->setSizePolicy(keepPlace);

    if (m_mode == Sheet) {
        setWindowModality(Qt::WindowModal);
    } else {
        ui->cancelButton->hide();
    }

    // Hiding the outer boxes leaves the four that usedBoxes counts for authType 0.
    if (authType() == 0) {
        ui->codeField1->hide();
        ui->codeField6->hide();
        ui->hintLabel->setText(tr("Choose a trusted device to receive a verification code."));
    } else {
        ui->hintLabel->setText(tr("Enter the verification code sent to your trusted devices."));
    }

    for (int i = 0; i < m_boxes.size(); ++i) {
        KBXCodeBox *box = m_boxes.at(i);
        // Each box's index is captured so an edit, paste or backspace knows its place in the code.
        connect(box, &QLineEdit::textEdited, this, [this, i](const QString &text) { codeEdited(i, text); });
        connect(box, &KBXCodeBox::pasted, this, [this, i](const QString &text) {
            hideError();
            const QString digits = digitsOf(text);
            // A paste without digits changes no box, though it still hides the error line.
            if (!digits.isEmpty())
                fillFrom(i, digits);
        });
        connect(box, &KBXCodeBox::backspaceWhenEmpty, this, [this, i] { moveBack(i); });
    }
    connect(ui->cancelButton, &QPushButton::clicked, this, &KBXTwoStepWindowController::cancel);
    connect(ui->otherWayButton, &QPushButton::clicked, this, &KBXTwoStepWindowController::showMenuWhenNotCodeSent);

    connect(m_verification, &KBXVerification::busyChanged, this, [this](bool busy) {
        if (busy) {
            ui->progressIndicator->startAnimation();
            return;
        }
        ui->progressIndicator->stopAnimation();
        // A code completed while a code request was running goes now.
        if (m_submitWaiting) {
            // Cleared before either call so the waiting code is handled just once.
            m_submitWaiting = false;
            // Checked again because an error may have emptied the boxes meanwhile; an incomplete
            // code just gets the boxes back through endVarify.
            if (shouldSubmit())
                startVarify();
            else
                endVarify();
        }
    });
    connect(m_verification, &KBXVerification::codeSent, this,
            [this](KBXVerification::Channel channel, const QString &destination) {
                // The channel decides the later menu titles: after a text message the menu offers
                // a call, after a call a text, and after a trusted device a resend.
                switch (channel) {
                case KBXVerification::TextMessage:
                    m_alreadySendSMS = true;
                    break;
                case KBXVerification::VoiceCall:
                    m_alreadySendSMS = false;
                    break;
                case KBXVerification::TrustedDevice:
                    m_alreadySendForHSA = true;
                    break;
                case KBXVerification::Options:
                    return; // a new code to the same place: the hint stays
                }
                ui->hintLabel->setText(KBXVerification::codeSentHint(destination));
            });
    connect(m_verification, &KBXVerification::codeRequestFailed, this,
            [this](const KBXError &, const QString &message) { showError(message); });
    connect(m_verification, &KBXVerification::submitFailed, this,
            [this](const KBXError &, const QString &message) { showError(message); });
    connect(m_verification, &KBXVerification::locked, this, [this] {
        // Nothing more is sent: the boxes and the menu stay off; a sheet can still be cancelled.
        setFieldsEnabled(false);
        ui->otherWayButton->setEnabled(false);
    });
    connect(m_verification, &KBXVerification::verified, this, [this] {
        m_verifying = false;
        m_verified = true;
        Q_EMIT verified();
    });
}

KBXTwoStepWindowController::~KBXTwoStepWindowController() = default;

// Read from the verification on each call, so usedBoxes and the menu follow any change it reports.
uint KBXTwoStepWindowController::authType() const { return m_verification->authType(); }

KBXSelectDeviceWindowController *KBXTwoStepWindowController::selectDeviceWC() const { return m_selectDeviceWC; }

QMenu *KBXTwoStepWindowController::otherWaysMenu() const { return m_menu; }

QList<int> KBXTwoStepWindowController::usedBoxes() const
{
    // authType 0 uses boxes 1 to 4 of the six; any other value uses all six.
    return authType() == 0 ? QList<int>{1, 2, 3, 4} : QList<int>{0, 1, 2, 3, 4, 5};
}

QString KBXTwoStepWindowController::code() const
{
    QString out;
    // Hidden outer boxes are skipped for authType 0 even if they hold text.
    for (int i : usedBoxes())
        out += m_boxes.at(i)->text();
    return out;
}

bool KBXTwoStepWindowController::shouldSubmit() const
{
    // Complete only when every box in use holds one digit: an emptied or
    // untouched box never makes up for another.
    for (int i : usedBoxes())
        if (m_boxes.at(i)->text().size() != 1)
            return false;
    return true;
}

QWidget *KBXTwoStepWindowController::parentWindow() const
{
    // Only a sheet with a parent has one, and it is the parent's top-level window rather than the
    // parent itself.
    return m_mode == Sheet && parentWidget() ? parentWidget()->window() : nullptr;
}

void KBXTwoStepWindowController::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A later show, after a hide, neither moves the focus nor reopens the device sheet.
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    focusFirstEmptyBox();
    // Two-step: the devices are offered as soon as the window is on screen.
    if (authType() == 0)
        QTimer::singleShot(0, this, &KBXTwoStepWindowController::handleHSA);
}

void KBXTwoStepWindowController::codeEdited(int index, const QString &text)
{
    hideError();
    const QString digits = digitsOf(text);
    // Several digits in one box, e.g. "123456" typed or dropped in, are spread over the boxes by
    // fillFrom.
    if (digits.size() > 1) {
        fillFrom(index, digits);
        return;
    }
    // Non-digits are stripped in place; typing "a" leaves the box empty and stops here.
    if (digits != text)
        m_boxes.at(index)->setText(digits);
    if (digits.isEmpty())
        return;
    if (shouldSubmit()) {
        startVarify();
        return;
    }
    const QList<int> used = usedBoxes();
    const int pos = used.indexOf(index);
    // Focus moves to the next used box; the last used box keeps it, and an index outside the used
    // boxes moves nothing.
    if (pos >= 0 && pos + 1 < used.size())
        m_boxes.at(used.at(pos + 1))->setFocus(Qt::TabFocusReason);
}

// Several digits at once (a pasted code, or a code typed into one box): a whole
// code fills every box, a part fills the boxes from this one on.
void KBXTwoStepWindowController::fillFrom(int index, const QString &digits)
{
    const QList<int> used = usedBoxes();
    // A whole code starts at the first used box wherever it landed; a part starts at this box.
    // Two-step example: "12" in box 3 (position 2) fills boxes 3 and 4; "123456" fills boxes 1 to
    // 4 with "1234" and drops "56". An unused index counts as position 0.
    int pos = digits.size() >= used.size() ? 0 : qMax(0, used.indexOf(index));
    for (const QChar c : digits) {
        if (pos >= used.size())
            break;
        m_boxes.at(used.at(pos++))->setText(QString(c));
    }
    if (shouldSubmit())
        startVarify();
    else
        focusFirstEmptyBox();
}

void KBXTwoStepWindowController::moveBack(int index)
{
    const QList<int> used = usedBoxes();
    const int pos = used.indexOf(index);
    // The first used box, or one not in use, has no box before it.
    if (pos <= 0)
        return;
    KBXCodeBox *previous = m_boxes.at(used.at(pos - 1));
    // The previous digit is cleared too, so one backspace from an empty box removes the digit
    // before it.
    previous->clear();
    previous->setFocus(Qt::BacktabFocusReason);
}

void KBXTwoStepWindowController::focusFirstEmptyBox()
{
    const QList<int> used = usedBoxes();
    for (int i : used) {
        if (m_boxes.at(i)->text().isEmpty()) {
            m_boxes.at(i)->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // When every used box holds a digit, the last one takes the focus.
    m_boxes.at(used.last())->setFocus(Qt::OtherFocusReason);
}

void KBXTwoStepWindowController::startVarify()
{
    // No box keeps the cursor while the code is checked.
    if (QWidget *focus = focusWidget())
        focus->clearFocus();
    // Cancel is off as well; cancel() also refuses while m_verifying is set.
    setFieldsEnabled(false);
    ui->cancelButton->setEnabled(false);
    if (m_verification->isLocked()) {
        // Nothing is sent any more; say why instead of waiting for nothing.
        showError(KBXVerification::messageFor(KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), 1001)));
        setFieldsEnabled(false);
        return;
    }
    if (m_verification->isBusy()) {
        m_submitWaiting = true; // a code request is running; submitted when it ends
        return;
    }
    // Stays set until verified arrives or a failure reaches endVarify through showError.
    m_verifying = true;
    m_verification->submitCode(code());
}

void KBXTwoStepWindowController::endVarify()
{
    m_verifying = false;
    ui->cancelButton->setEnabled(true);
    // After a lock the boxes stay disabled; otherwise they come back for a new code.
    setFieldsEnabled(!m_verification->isLocked());
}

void KBXTwoStepWindowController::setFieldsEnabled(bool enabled)
{
    for (KBXCodeBox *box : std::as_const(m_boxes))
        box->setEnabled(enabled);
}

void KBXTwoStepWindowController::showError(const QString &message)
{
    // Any code queued behind a code request is dropped, since the boxes are emptied below.
    m_submitWaiting = false;
    endVarify();
    reset();
    if (!message.isEmpty())
        ui->errorLabel->setText(message);
    ui->errorLabel->show();
    focusFirstEmptyBox();
}

void KBXTwoStepWindowController::hideError() { ui->errorLabel->hide(); }

void KBXTwoStepWindowController::reset()
{
    for (KBXCodeBox *box : std::as_const(m_boxes))
        box->clear();
}

void KBXTwoStepWindowController::cancel()
{
    // A stand-alone window has no Cancel, and a sheet cannot be cancelled while a submitted code
    // awaits its answer.
    if (m_mode != Sheet || m_verifying)
        return;
    // The device sheet goes away before the opener's block runs and this dialog closes.
    if (m_selectDeviceWC)
        m_selectDeviceWC->hide();
    if (m_cancelBlock)
        m_cancelBlock();
    QDialog::reject();
}

void KBXTwoStepWindowController::reject()
{
    // Escape or the window's close button.
    if (m_mode == Sheet) {
        // For a sheet, Escape and the close button go through cancel(), so they are ignored while
        // verifying.
        cancel();
        return;
    }
    QDialog::reject();
    // A window closed after success emits nothing.
    if (!m_verified)
        Q_EMIT closedWithoutVerification();
}

QStringList KBXTwoStepWindowController::otherWayTitles() const
{
    // authType 1 offers Resend plus the channel not used last: "Call Me" after a text message,
    // "Text Me" otherwise.
    if (authType() == 1)
        return {QStringLiteral("Resend Code"), m_alreadySendSMS ? QStringLiteral("Call Me") : QStringLiteral("Text Me")};
    // Other types offer "Use a different device", preceded by Resend once a code went to a trusted
    // device.
    if (m_alreadySendForHSA)
        return {QStringLiteral("Resend Code"), QStringLiteral("Use a different device")};
    return {QStringLiteral("Use a different device")};
}

void KBXTwoStepWindowController::showMenuWhenNotCodeSent()
{
    // With WA_DeleteOnClose the closed menu is deleted and the guarded m_menu then reads null.
    if (m_menu)
        m_menu->close();
    auto *menu = new QMenu(QStringLiteral("Menu"), this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(tr("Other ways to get a code"));
    for (const QString &title : otherWayTitles()) {
        QAction *action = menu->addAction(title);
        // Actions are matched to handlers by title; any other title, such as "Use a different
        // device", opens the device sheet.
        if (title == QLatin1String("Resend Code"))
            connect(action, &QAction::triggered, this, &KBXTwoStepWindowController::handleResendCode);
        else if (title == QLatin1String("Text Me"))
            connect(action, &QAction::triggered, this, &KBXTwoStepWindowController::handleTextMe);
        else if (title == QLatin1String("Call Me"))
            connect(action, &QAction::triggered, this, &KBXTwoStepWindowController::handleCallMe);
        else
            connect(action, &QAction::triggered, this, &KBXTwoStepWindowController::handleHSA);
    }
    m_menu = menu;
    // The menu pops up just below the button's bottom-left corner.
    menu->popup(ui->otherWayButton->mapToGlobal(QPoint(0, ui->otherWayButton->height())));
}

void KBXTwoStepWindowController::handleResendCode()
{
    hideError();
    // Two-step resends to the device chosen before; otherwise the Options request runs, whose
    // codeSent keeps the hint.
    if (authType() == 0)
        m_verification->requestCode(KBXVerification::TrustedDevice, m_verification->selectedDevice());
    else
        m_verification->requestCode(KBXVerification::Options);
}

void KBXTwoStepWindowController::handleTextMe()
{
    hideError();
    openDeviceSheet(1, KBXVerification::TextMessage);
}

void KBXTwoStepWindowController::handleCallMe()
{
    hideError();
    openDeviceSheet(1, KBXVerification::VoiceCall);
}

void KBXTwoStepWindowController::handleHSA() { openDeviceSheet(0, KBXVerification::TrustedDevice); }

void KBXTwoStepWindowController::openDeviceSheet(uint sheetAuthType, KBXVerification::Channel channel)
{
    // Also stops the queued call from showEvent when the dialog was hidden before it ran.
    if (m_verified || !isVisible())
        return;
    // One device sheet at a time: the previous one is hidden and deleted on the next loop turn.
    if (m_selectDeviceWC) {
        m_selectDeviceWC->hide();
        m_selectDeviceWC->deleteLater();
    }
    auto *sheet = new KBXSelectDeviceWindowController(m_verification->devices(), sheetAuthType, this);
    sheet->setWindowModality(Qt::WindowModal);
    m_selectDeviceWC = sheet;
    // Guarded pointers let the sheet's blocks check whether this dialog or the sheet was deleted
    // before touching it.
    QPointer<KBXTwoStepWindowController> weak(this);
    QPointer<KBXSelectDeviceWindowController> weakSheet(sheet);
    sheet->setCancelBlock([weakSheet] {
        if (weakSheet)
            weakSheet->hide();
    });
    // Choosing a device closes the sheet and requests a code over the captured channel, e.g.
    // VoiceCall from handleCallMe.
    sheet->setSelectBlock([weak, weakSheet, channel](const KBXTrustedDevice &device) {
        if (weakSheet)
            weakSheet->accept();
        if (!weak)
            return;
        weak->hideError();
        weak->m_verification->requestCode(channel, device);
    });
    // Back from the sheet, the cursor goes to the boxes.
    connect(sheet, &QDialog::finished, this, [weak] {
        if (weak && !weak->m_verifying)
            weak->focusFirstEmptyBox();
    });
    // open() shows the sheet window-modally and returns at once.
    sheet->open();
}
