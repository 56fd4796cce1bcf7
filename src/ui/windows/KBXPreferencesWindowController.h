#pragma once

#include "ui/windows/KBXPreferencesPane.h"

#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QSize>

#include <memory>
#include <optional>

class KBXSettings;
namespace Ui {
class KBXPreferencesWindowController;
}

// The preferences window: a toolbar with one entry per pane above the selected
// pane. It remembers in the settings the pane last shown and where it was last
// moved, and reopens there, also after a restart.
class KBXPreferencesWindowController : public QMainWindow {
    Q_OBJECT
public:
    // Settings keys.
    static const QString SelectedIdentifierKey; // "MASPreferences Selected Identifier View"
    static const QString TopLeftKey;            // "MASPreferences Frame Top Left"
    static QString paneFrameKey(const QString &identifier); // "MASPreferences %1 Frame"

    // Takes the panes (their views become the window's). settings null: the shared ones.
    KBXPreferencesWindowController(QList<KBXPreferencesPane *> panes, const QString &title,
                                   KBXSettings *settings = nullptr, QWidget *parent = nullptr);
    ~KBXPreferencesWindowController() override;

    QList<KBXPreferencesPane *> panes() const { return m_panes; }
    KBXPreferencesPane *selectedPane() const;
    // false when the current pane refuses to let go or no pane has the identifier.
    bool selectPane(const QString &identifier);

    // "{x, y}" and back; none for a text that is not a point.
    static QString pointText(const QPoint &point);
    static std::optional<QPoint> pointFromText(const QString &text);

Q_SIGNALS:
    void paneChanged(const QString &identifier);

protected:
    void moveEvent(QMoveEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void restoreTopLeft();

    std::unique_ptr<Ui::KBXPreferencesWindowController> m_ui;
    QPointer<KBXSettings> m_settings;
    QList<KBXPreferencesPane *> m_panes;
    int m_selected = -1;
    bool m_restoring = false;
};
