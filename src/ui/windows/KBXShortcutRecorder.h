#pragma once

#include "ui/windows/KBXShortcut.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class KBXSettings;
class KBXShortcutValidator;


// The shortcut recorder: a field that shows the shortcut and records a new one.
//
// Clicking an empty recorder, or the shortcut of a set one, starts recording;
// clicking the ✕ mark of a set recorder removes the shortcut; while recording,
// clicking the ⎋ mark cancels. While recording: Backspace or Delete removes the
// shortcut, Escape cancels, modifiers held alone show their symbols, and any
// other key is judged by the validator: an invalid combination beeps, a taken
// one is refused with an alert (recording goes on), a valid free one is stored.
class KBXShortcutRecorder : public QWidget {
    Q_OBJECT
public:
    explicit KBXShortcutRecorder(QWidget *parent = nullptr);
    ~KBXShortcutRecorder() override;

    std::optional<KBXShortcut> shortcut() const { return m_shortcut; }
    // Sets the shown shortcut and, when bound, stores it.
    void setShortcut(const std::optional<KBXShortcut> &shortcut);

    // Binds the recorder to a settings key: it shows what is stored there, follows
    // changes made elsewhere, and writes what is recorded (absent for none).
    void setAssociatedSettingsKey(KBXSettings *settings, const QString &key);
    // null: KBXShortcutValidator::shared().
    void setValidator(const KBXShortcutValidator *validator) { m_validator = validator; }

    bool isRecording() const { return m_recording; }
    void setRecording(bool recording);

    // What the field shows now, and the mark beside it (empty when none).
    QString displayedText() const;
    QString markText() const;
    QRect markRect() const;
    // The open refusal alert, if any.
    QMessageBox *refusalAlert() const { return m_alert; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void shortcutChanged();
    // An invalid combination was refused (with a beep).
    void rejected();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool event(QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void loadFromSettings();
    void store(const std::optional<KBXShortcut> &shortcut);
    void updateToolTip(const QPoint &pos);
    void showRefusal(const KBXShortcut &shortcut, const QString &explanation);

    std::optional<KBXShortcut> m_shortcut;
    bool m_recording = false;
    bool m_hoverMark = false;
    QString m_modifierPlaceholder;
    QPointer<KBXSettings> m_settings;
    QString m_key;
    const KBXShortcutValidator *m_validator = nullptr;
    QPointer<QMessageBox> m_alert;
    bool m_writing = false;
};
