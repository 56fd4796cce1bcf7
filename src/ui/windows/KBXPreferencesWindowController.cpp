/*
 * Builds the preferences window from the given panes and keeps two things in the settings: which
 * pane was last selected and where the window's top-left corner was last moved. The constructor
 * stacks each pane's view, adds one checkable toolbar entry per pane, selects the stored pane (or
 * the first) and only then moves the window to the stored corner. Every pane switch goes through
 * selectPane, which asks the old pane to commit and keeps the toolbar checks matching the
 * selection. moveEvent saves visible moves, while m_restoring keeps the restoring move from being
 * written back. The event filter records the selected view's size.
 */
#include "ui/windows/KBXPreferencesWindowController.h"

#include "platform/KBXSettings.h"
#include "ui_KBXPreferencesWindowController.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>

const QString KBXPreferencesWindowController::SelectedIdentifierKey =
    QStringLiteral("MASPreferences Selected Identifier View");
const QString KBXPreferencesWindowController::TopLeftKey = QStringLiteral("MASPreferences Frame Top Left");

// The identifier is put into the key as it is, so "General" gives "MASPreferences General Frame".
QString KBXPreferencesWindowController::paneFrameKey(const QString &identifier)
{
    return QStringLiteral("MASPreferences %1 Frame").arg(identifier);
}

// QPoint(10, -20) gives "{10, -20}", the form pointFromText reads back.
QString KBXPreferencesWindowController::pointText(const QPoint &point)
{
    return QStringLiteral("{%1, %2}").arg(point.x()).arg(point.y());
}

std::optional<QPoint> KBXPreferencesWindowController::pointFromText(const QString &text)
{
    // Allows spaces around the braces and the comma and a minus sign on either number, so "{ 10 ,
    // -20 }" matches; "10, 20" and "{1, 2, 3}" do not.
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*\{\s*(-?\d+)\s*,\s*(-?\d+)\s*\}\s*$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool okX = false, okY = false;
    const int x = match.captured(1).toInt(&okX);
    const int y = match.captured(2).toInt(&okY);
    // toInt fails for digits too many for an int, so "{99999999999, 0}" gives none even though the
    // pattern matched.
    if (!okX || !okY)
        return std::nullopt;
    return QPoint(x, y);
}

KBXPreferencesWindowController::KBXPreferencesWindowController(QList<KBXPreferencesPane *> panes,
                                                               const QString &title, KBXSettings *settings,
                                                               QWidget *parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::KBXPreferencesWindowController>()),
      m_settings(settings ? settings : KBXSettings::shared()), m_panes(std::move(panes))
{
    m_ui->setupUi(this);
    if (!title.isEmpty())
        setWindowTitle(title);

    auto *group = new QActionGroup(this);
    group->setExclusive(true);
    for (KBXPreferencesPane *pane : std::as_const(m_panes)) {
        QWidget *view = pane->view();
        m_ui->paneStack->addWidget(view);
        // Each view's resize events reach eventFilter, which saves the selected view's size.
        view->installEventFilter(this);
        QAction *entry = m_ui->paneToolBar->addAction(pane->toolbarItemImage(), pane->toolbarItemLabel());
        entry->setCheckable(true);
        entry->setData(pane->identifier());
        entry->setObjectName(pane->identifier());
        group->addAction(entry);
        const QString identifier = pane->identifier();
        // The identifier is captured by value. If selectPane refuses, its checkCurrent puts the
        // check back on the pane still shown.
        connect(entry, &QAction::triggered, this, [this, identifier] { selectPane(identifier); });
    }

    // With no stored identifier, or one no pane has, the first pane is selected, and that choice
    // is then written to the settings.
    const QString stored = m_settings ? m_settings->string(SelectedIdentifierKey) : QString();
    if (stored.isEmpty() || !selectPane(stored))
        if (!m_panes.isEmpty())
            selectPane(m_panes.first()->identifier());
    // Runs after the first selection, so adjustSize has already sized the window before it is
    // moved.
    restoreTopLeft();
}

KBXPreferencesWindowController::~KBXPreferencesWindowController()
{
    // Detaches the filter installed on each view in the constructor.
    for (KBXPreferencesPane *pane : std::as_const(m_panes))
        pane->view()->removeEventFilter(this);
}

KBXPreferencesPane *KBXPreferencesWindowController::selectedPane() const
{
    // QList::value gives nullptr for an index out of range.
    return m_selected >= 0 ? m_panes.value(m_selected) : nullptr;
}

bool KBXPreferencesWindowController::selectPane(const QString &identifier)
{
    int index = -1;
    // The loop does not stop at a match, so with duplicate identifiers the last pane wins.
    for (int i = 0; i < m_panes.size(); ++i)
        if (m_panes[i]->identifier() == identifier)
            index = i;
    // Run on every way out, because the exclusive group has already checked the clicked entry even
    // when the switch is refused or unknown.
    const auto checkCurrent = [this] {
        for (QAction *entry : m_ui->paneToolBar->actions())
            entry->setChecked(selectedPane() && entry->data().toString() == selectedPane()->identifier());
    };
    if (index < 0) {
        checkCurrent();
        return false;
    }
    // Selecting the shown pane again asks no commit, saves nothing and emits no signal.
    if (index == m_selected) {
        checkCurrent();
        return true;
    }
    // The old pane is asked before anything changes. A refusal leaves the index, the stack and the
    // settings as they were.
    if (KBXPreferencesPane *old = selectedPane(); old && !old->commitEditing()) {
        checkCurrent();
        return false;
    }
    m_selected = index;
    m_ui->paneStack->setCurrentIndex(index);
    checkCurrent();
    if (m_settings) {
        m_settings->setString(SelectedIdentifierKey, identifier);
        m_settings->flush();
    }
    // The window takes the pane's size; panes are laid out at a fixed size.
    QWidget *view = m_panes[index]->view();
    // Uses the larger of the two hints in each dimension: a sizeHint of 400x300 with a minimum of
    // 420x200 gives 420x300.
    m_ui->paneStack->setFixedSize(view->sizeHint().expandedTo(view->minimumSizeHint()));
    adjustSize();
    Q_EMIT paneChanged(identifier);
    return true;
}

void KBXPreferencesWindowController::restoreTopLeft()
{
    if (!m_settings)
        return;
    // Missing or malformed text gives none, and the window stays where it was placed.
    const std::optional<QPoint> topLeft = pointFromText(m_settings->string(TopLeftKey));
    if (!topLeft)
        return;
    // A corner on a screen that is gone would put the window out of reach.
    if (!QGuiApplication::screenAt(*topLeft))
        return;
    // Set around move so moveEvent does not write back the point just read.
    m_restoring = true;
    move(*topLeft);
    m_restoring = false;
}

void KBXPreferencesWindowController::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    // Moves while hidden or while restoring are not saved. Each visible move saves and flushes at
    // once.
    if (m_restoring || !isVisible() || !m_settings)
        return;
    m_settings->setString(TopLeftKey, pointText(pos()));
    m_settings->flush();
}

void KBXPreferencesWindowController::closeEvent(QCloseEvent *event)
{
    // A pane that refuses to commit keeps the window open, because the ignored event cancels the
    // close.
    if (KBXPreferencesPane *pane = selectedPane(); pane && !pane->commitEditing()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

bool KBXPreferencesWindowController::eventFilter(QObject *watched, QEvent *event)
{
    // Only the selected pane's view is recorded, as "{{0, 0}, {w, h}}": 400x300 is stored as "{{0,
    // 0}, {400, 300}}".
    if (event->type() == QEvent::Resize && m_settings) {
        if (KBXPreferencesPane *pane = selectedPane(); pane && pane->view() == watched) {
            const QSize size = static_cast<QResizeEvent *>(event)->size();
            m_settings->setString(paneFrameKey(pane->identifier()),
                                  QStringLiteral("{{0, 0}, {%1, %2}}").arg(size.width()).arg(size.height()));
        }
    }
    // The event is always passed on, so the filter never consumes it.
    return QMainWindow::eventFilter(watched, event);
}
