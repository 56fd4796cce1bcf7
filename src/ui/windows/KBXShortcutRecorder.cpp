/*
 * Provides a pill-shaped field that shows one shortcut and records a new one from key presses.
 * State lives in m_recording, m_shortcut, m_hoverMark and m_modifierPlaceholder, and paintEvent,
 * displayedText and markText all draw from it. In recording mode, keyPressEvent passes each full
 * combination to a validator, which either stores it through setShortcut or refuses it. When bound
 * to a settings key, store writes there with m_writing raised, and the change handler skips
 * reloading during that write. A refusal alert tracked in m_alert keeps focusOutEvent from ending
 * recording while the alert holds the focus.
 */
#include "ui/windows/KBXShortcutRecorder.h"

#include "platform/KBXSettings.h"
#include "ui/windows/KBXShortcutValidator.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>

namespace {
// The modifier a modifier key stands for: some platforms report a modifier key's
// own press without it, and its release with it.
Qt::KeyboardModifiers modifierOfKey(int key)
{
    switch (key) {
    case Qt::Key_Shift: return Qt::ShiftModifier;
    case Qt::Key_Control: return Qt::ControlModifier;
    case Qt::Key_Alt: return Qt::AltModifier;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return Qt::MetaModifier;
    default: return Qt::NoModifier;
    }
}

const QString MarkClear = QString(QChar(0x2715));
const QString MarkCancel = QString(QChar(0x238B));
} // namespace

KBXShortcutRecorder::KBXShortcutRecorder(QWidget *parent) : QWidget(parent)
{
    // Strong focus lets a click or Tab give the field the keyboard, which recording needs; mouse
    // tracking delivers moves without a pressed button, so the hover state of the mark can follow
    // the pointer.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setToolTip(QStringLiteral("Click to record new shortcut"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

KBXShortcutRecorder::~KBXShortcutRecorder() = default;

void KBXShortcutRecorder::setAssociatedSettingsKey(KBXSettings *settings, const QString &key)
{
    // Drops the handler for the previous settings object, so changes there no longer reload this
    // field.
    if (m_settings)
        disconnect(m_settings, nullptr, this, nullptr);
    m_settings = settings;
    m_key = key;
    if (m_settings)
        connect(m_settings, &KBXSettings::changed, this, [this](const QString &changed) {
            if (changed == m_key && !m_writing)
                loadFromSettings();
        });
    // Reads at once so the field shows what is already stored under the new key.
    loadFromSettings();
}

void KBXShortcutRecorder::loadFromSettings()
{
    if (!m_settings)
        return;
    const QString text = m_settings->string(m_key);
    const std::optional<KBXShortcut> stored = text.isEmpty() ? std::nullopt : KBXShortcut::fromPortableText(text);
    // shortcutChanged fires only when the loaded value differs from the shown one.
    if (stored != m_shortcut) {
        m_shortcut = stored;
        update();
        Q_EMIT shortcutChanged();
    }
}

void KBXShortcutRecorder::store(const std::optional<KBXShortcut> &shortcut)
{
    // Without settings, setShortcut still changes the shown value; nothing is written.
    if (!m_settings)
        return;
    // The flag only covers change signals emitted synchronously during setString, remove and
    // flush.
    m_writing = true;
    if (shortcut)
        m_settings->setString(m_key, shortcut->toPortableText());
    else
        m_settings->remove(m_key);
    m_settings->flush();
    m_writing = false;
}

void KBXShortcutRecorder::setShortcut(const std::optional<KBXShortcut> &shortcut)
{
    // Compared before assigning; store runs even when the value is unchanged.
    const bool changed = shortcut != m_shortcut;
    m_shortcut = shortcut;
    store(shortcut);
    update();
    if (changed)
        Q_EMIT shortcutChanged();
}

void KBXShortcutRecorder::setRecording(bool recording)
{
    if (recording == m_recording)
        return;
    m_recording = recording;
    // Modifier symbols from a previous recording session must not show in the next one.
    m_modifierPlaceholder.clear();
    if (recording)
        setFocus(Qt::MouseFocusReason);
    update();
}

QString KBXShortcutRecorder::displayedText() const
{
    if (m_recording) {
        // Hovering the mark while recording previews what a click on it does: the old shortcut
        // stays, or recording is cancelled.
        if (m_hoverMark)
            return m_shortcut ? QStringLiteral("Use Old Shortcut") : QStringLiteral("Cancel");
        if (!m_modifierPlaceholder.isEmpty())
            return m_modifierPlaceholder;
        return m_shortcut ? QStringLiteral("Type New Shortcut") : QStringLiteral("Type Shortcut");
    }
    return m_shortcut ? m_shortcut->displayText() : QStringLiteral("Record Shortcut");
}

QString KBXShortcutRecorder::markText() const
{
    if (m_recording)
        return MarkCancel;
    return m_shortcut ? MarkClear : QString();
}

QRect KBXShortcutRecorder::markRect() const
{
    // The mark is a square as tall as the field, at its right edge: a 200×30 field gives the rect
    // (170, 0, 30, 30).
    const int side = height();
    return QRect(width() - side, 0, side, side);
}

QSize KBXShortcutRecorder::sizeHint() const
{
    const QFontMetrics fm(font());
    // The width fits the longest recording prompt, plus two line heights and some padding for the
    // rounded ends and the mark.
    return QSize(fm.horizontalAdvance(QStringLiteral("Type New Shortcut")) + 2 * fm.height() + 24,
                 fm.height() + 10);
}

void KBXShortcutRecorder::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel outline on pixel centres, so it stays sharp under
    // antialiasing.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    // A radius of half the height gives fully rounded ends.
    path.addRoundedRect(frame, height() / 2.0, height() / 2.0);
    const QPalette &pal = palette();
    painter.fillPath(path, m_recording ? pal.color(QPalette::Highlight).lighter(185) : pal.color(QPalette::Base));
    painter.setPen(QPen(hasFocus() || m_recording ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid), 1));
    painter.drawPath(path);

    const QString mark = markText();
    // The text keeps clear of the rounded ends; when a mark is shown, its right edge stops where
    // the mark starts.
    QRect textRect = rect().adjusted(height() / 2, 0, -height() / 2, 0);
    if (!mark.isEmpty()) {
        textRect.setRight(markRect().left());
        painter.setPen(m_hoverMark ? pal.color(QPalette::Text) : pal.color(QPalette::PlaceholderText));
        painter.drawText(markRect(), Qt::AlignCenter, mark);
    }
    const bool placeholder = !m_shortcut || m_recording;
    // Placeholder colour for prompts and for an empty field, except while hovering the mark, when
    // the text names the action a click would take.
    painter.setPen(placeholder && !m_hoverMark ? pal.color(QPalette::PlaceholderText) : pal.color(QPalette::Text));
    if (!isEnabled())
        painter.setPen(pal.color(QPalette::Disabled, QPalette::Text));
    painter.drawText(textRect, Qt::AlignCenter, fontMetrics().elidedText(displayedText(), Qt::ElideRight, textRect.width()));
}

void KBXShortcutRecorder::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A click counts as on the mark only when a mark is shown.
    const bool onMark = !markText().isEmpty() && markRect().contains(event->position().toPoint());
    if (m_recording) {
        // While recording, clicks outside the mark change nothing.
        if (onMark)
            setRecording(false);
    } else if (m_shortcut && onMark) {
        setShortcut(std::nullopt);
    } else {
        setRecording(true);
    }
    // Recomputed because the click may have swapped the mark: starting to record shows the cancel
    // mark, and clearing removes the mark altogether.
    m_hoverMark = !markText().isEmpty() && markRect().contains(event->position().toPoint());
    updateToolTip(event->position().toPoint());
    update();
}

void KBXShortcutRecorder::mouseMoveEvent(QMouseEvent *event)
{
    const bool hover = !markText().isEmpty() && markRect().contains(event->position().toPoint());
    if (hover != m_hoverMark) {
        m_hoverMark = hover;
        update();
    }
    updateToolTip(event->position().toPoint());
    QWidget::mouseMoveEvent(event);
}

void KBXShortcutRecorder::leaveEvent(QEvent *event)
{
    if (m_hoverMark) {
        m_hoverMark = false;
        update();
    }
    QWidget::leaveEvent(event);
}

void KBXShortcutRecorder::updateToolTip(const QPoint &pos)
{
    const bool onClear = m_shortcut && !m_recording && markRect().contains(pos);
    setToolTip(onClear ? QStringLiteral("Delete shortcut") : QStringLiteral("Click to record new shortcut"));
}

bool KBXShortcutRecorder::event(QEvent *event)
{
    // While recording, every key comes here first: no application shortcut fires.
    if (m_recording && event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool KBXShortcutRecorder::focusNextPrevChild(bool next)
{
    // Refusing focus moves while recording lets Tab and Shift+Tab reach keyPressEvent, where they
    // can be recorded.
    return m_recording ? false : QWidget::focusNextPrevChild(next);
}

void KBXShortcutRecorder::keyPressEvent(QKeyEvent *event)
{
    if (!m_recording) {
        // Space, Return or Enter starts recording from the keyboard, as a click would.
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            setRecording(true);
            return;
        }
        QWidget::keyPressEvent(event);
        return;
    }
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers() & KBXShortcut::RelevantModifiers;

    // A lone modifier only updates the symbols shown. Its own modifier is added because the press
    // may not carry it yet: pressing Ctrl alone with empty modifiers() still shows the Ctrl
    // symbol.
    if (KBXShortcut::isModifierKey(key) || key == 0 || key == Qt::Key_unknown) {
        m_modifierPlaceholder = KBXShortcut::modifierSymbols(mods | modifierOfKey(key));
        update();
        return;
    }
    // Only unmodified Backspace or Delete clear the shortcut; with a modifier they are judged as
    // combinations.
    if (mods == Qt::NoModifier && (key == Qt::Key_Backspace || key == Qt::Key_Delete)) {
        setRecording(false);
        setShortcut(std::nullopt);
        return;
    }
    if (mods == Qt::NoModifier && key == Qt::Key_Escape) {
        setRecording(false);
        return;
    }
    if (mods == Qt::MetaModifier && (key == Qt::Key_W || key == Qt::Key_Q)) {
        // The window's own close and quit keys: stop and let them through.
        setRecording(false);
        // Ignoring the event passes it up to the parent widgets, so the window can still close or
        // quit.
        event->ignore();
        return;
    }

    // Shift turns Tab into Backtab; the key itself is Tab.
    const KBXShortcut candidate(key == Qt::Key_Backtab ? int(Qt::Key_Tab) : key, mods);
    const KBXShortcutValidator &validator = m_validator ? *m_validator : KBXShortcutValidator::shared();
    // An invalid combination keeps recording on, so another combination can be tried at once.
    if (!validator.isShortcutValid(candidate)) {
        QApplication::beep();
        m_modifierPlaceholder.clear();
        update();
        Q_EMIT rejected();
        return;
    }
    QString explanation;
    // A taken combination also keeps recording on; the alert gives the reason.
    if (validator.isShortcutAlreadyTakenBySystem(candidate, &explanation)) {
        m_modifierPlaceholder.clear();
        update();
        showRefusal(candidate, explanation);
        return;
    }
    // Recording ends before the value is set, so the repaint shows the stored shortcut rather than
    // a prompt.
    setRecording(false);
    setShortcut(candidate);
}

void KBXShortcutRecorder::keyReleaseEvent(QKeyEvent *event)
{
    if (m_recording && KBXShortcut::isModifierKey(event->key())) {
        // A release event still carries the released key's modifier, so it is removed: holding
        // Ctrl+Shift and releasing Shift leaves only the Ctrl symbol.
        m_modifierPlaceholder = KBXShortcut::modifierSymbols(event->modifiers() & KBXShortcut::RelevantModifiers
                                                             & ~modifierOfKey(event->key()));
        update();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void KBXShortcutRecorder::focusOutEvent(QFocusEvent *event)
{
    // The refusal alert takes the focus for a moment; recording goes on after it.
    if (m_recording && !m_alert)
        setRecording(false);
    QWidget::focusOutEvent(event);
}

void KBXShortcutRecorder::showRefusal(const KBXShortcut &shortcut, const QString &explanation)
{
    // With WA_DeleteOnClose, closing deletes the old alert, and the QPointer clears itself.
    if (m_alert)
        m_alert->close();
    auto *alert = new QMessageBox(QMessageBox::Critical, QStringLiteral("Korbex"),
                                  KBXShortcutValidator::refusalMessage(shortcut), QMessageBox::Ok, this);
    alert->setInformativeText(explanation);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // Once the alert is dismissed, the focus returns to the field if recording is still on, so key
    // presses keep arriving.
    connect(alert, &QMessageBox::finished, this, [this] {
        if (m_recording)
            setFocus(Qt::OtherFocusReason);
    });
    // Set before open(), so the focus loss caused by the alert finds m_alert set and recording
    // goes on.
    m_alert = alert;
    alert->open();
}
