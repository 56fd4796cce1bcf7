/*
 * The General preferences pane ties the launch-at-login checkbox to the autostart utility and
 * shows the shortcut recorder with a hint that reflects the binder's state. The checkbox is
 * re-read from the autostart state at construction, on every show and after every change. Each
 * re-read blocks signals so it never triggers another write. The hint is recomputed whenever the
 * binder emits bindingChanged.
 */
#include "ui/windows/KBXGeneralSettingViewController.h"

#include "platform/KBXLaunchUtil.h"
#include "platform/KBXSettings.h"
#include "ui/windows/KBXShortcutBinder.h"
#include "ui/windows/KBXShortcutRecorder.h"
#include "ui_KBXGeneralSettingViewController.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QStyle>

KBXGeneralSettingViewController::KBXGeneralSettingViewController(KBXSettings *settings, KBXShortcutBinder *binder,
                                                                 QWidget *parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::KBXGeneralSettingViewController>()),
      m_binder(binder ? binder : KBXShortcutBinder::shared())
{
    m_ui->setupUi(this);
    // The recorder reads and writes the GlobalShortcut key of the given settings, or of the shared
    // settings when none is given.
    m_ui->shortcutView->setAssociatedSettingsKey(settings ? settings : KBXSettings::shared(),
                                                 KBXSettingsKey::GlobalShortcut);
    m_ui->launchErrorLabel->setVisible(false);
    QPalette errorPalette = m_ui->launchErrorLabel->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(0xc0, 0x1c, 0x28));
    m_ui->launchErrorLabel->setPalette(errorPalette);

    connect(m_ui->launchAtLoginCheckbox, &QCheckBox::toggled, this,
            &KBXGeneralSettingViewController::launchAtLoginChanged);
    if (m_binder)
        connect(m_binder, &KBXShortcutBinder::bindingChanged, this,
                &KBXGeneralSettingViewController::showShortcutState);
    showShortcutState();
    refreshLaunchAtLogin();
}

KBXGeneralSettingViewController::~KBXGeneralSettingViewController() = default;

QIcon KBXGeneralSettingViewController::toolbarItemImage() const
{
    return QIcon::fromTheme(QStringLiteral("preferences-system"),
                            style()->standardIcon(QStyle::SP_FileDialogDetailedView));
}

KBXShortcutRecorder *KBXGeneralSettingViewController::shortcutView() const { return m_ui->shortcutView; }
QCheckBox *KBXGeneralSettingViewController::launchAtLoginCheckbox() const { return m_ui->launchAtLoginCheckbox; }

void KBXGeneralSettingViewController::showEvent(QShowEvent *event)
{
    // The entry may have changed while the window was closed.
    refreshLaunchAtLogin();
    QWidget::showEvent(event);
}

void KBXGeneralSettingViewController::refreshLaunchAtLogin()
{
    // Blocking signals keeps setChecked from calling launchAtLoginChanged and writing the
    // autostart entry a second time.
    const QSignalBlocker blocker(m_ui->launchAtLoginCheckbox);
    m_ui->launchAtLoginCheckbox->setChecked(KBXLaunchUtil::isLaunchAtStartup());
}

void KBXGeneralSettingViewController::launchAtLoginChanged(bool checked)
{
    // The error tests true when set; its description is shown with a sentence saying the setting
    // is unchanged.
    if (const KBXOptError error = KBXLaunchUtil::setLaunchAtStartup(checked)) {
        m_ui->launchErrorLabel->setText(error->description + QStringLiteral(" Launch at login is unchanged."));
        m_ui->launchErrorLabel->setVisible(true);
    } else {
        m_ui->launchErrorLabel->setVisible(false);
    }
    // The box shows what the autostart folder holds, whatever happened.
    refreshLaunchAtLogin();
}

void KBXGeneralSettingViewController::showShortcutState()
{
    const QString usual = QStringLiteral("Opens and closes the sales popup from any application.");
    if (!m_binder) {
        m_ui->shortcutHint->setText(usual);
        return;
    }
    // Where no grab is possible, the recorder is disabled. The hint explains whether the cause is
    // Wayland or an unreachable display and names the toggle command to bind by hand.
    if (!m_binder->isSystemWideAvailable()) {
        m_ui->shortcutView->setEnabled(false);
        const QString why = KBXGlobalShortcut::isWaylandSession()
                                ? QStringLiteral("This session (Wayland) lets no application grab a global shortcut.")
                                : QStringLiteral("No X display is reachable, so no global shortcut can be grabbed.");
        m_ui->shortcutHint->setText(
            why + QStringLiteral(" Bind the command <b>%1</b> to a key in your desktop's keyboard settings instead.")
                      .arg(toggleCommand()));
        return;
    }
    // The recorder is re-enabled because an earlier call may have disabled it.
    m_ui->shortcutView->setEnabled(true);
    const std::optional<KBXShortcut> stored = m_binder->storedShortcut(KBXSettingsKey::GlobalShortcut);
    // The warning appears only when a stored shortcut exists, the binder reports it bound, and the
    // active shortcut differs from it. With nothing stored, the usual hint is shown.
    if (stored && m_binder->isBound(KBXSettingsKey::GlobalShortcut)
        && m_binder->activeShortcut(KBXSettingsKey::GlobalShortcut) != stored)
        m_ui->shortcutHint->setText(
            QStringLiteral("Another program holds this combination, so it does not work now. Record another one."));
    else
        m_ui->shortcutHint->setText(usual);
}
