#pragma once

#include "ui/windows/KBXPreferencesPane.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class KBXSettings;
class KBXShortcutBinder;
class KBXShortcutRecorder;
class QCheckBox;
namespace Ui {
class KBXGeneralSettingViewController;
}

// The General pane: the global shortcut that opens and closes the popup, and
// whether Korbex starts when the user logs in.
class KBXGeneralSettingViewController : public QWidget, public KBXPreferencesPane {
    Q_OBJECT
public:
    // settings / binder null: the shared ones.
    explicit KBXGeneralSettingViewController(KBXSettings *settings = nullptr, KBXShortcutBinder *binder = nullptr,
                                             QWidget *parent = nullptr);
    ~KBXGeneralSettingViewController() override;

    QWidget *view() override { return this; }
    QString identifier() const override { return QStringLiteral("GeneralPreferences"); }
    QString toolbarItemLabel() const override { return QStringLiteral("General"); }
    QIcon toolbarItemImage() const override;

    KBXShortcutRecorder *shortcutView() const;
    QCheckBox *launchAtLoginCheckbox() const;

    // The command to bind in the desktop's keyboard settings where Korbex cannot
    // grab a shortcut itself.
    static QString toggleCommand() { return QStringLiteral("korbex --toggle"); }

public Q_SLOTS:
    void launchAtLoginChanged(bool checked);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refreshLaunchAtLogin();
    void showShortcutState();

    std::unique_ptr<Ui::KBXGeneralSettingViewController> m_ui;
    QPointer<KBXShortcutBinder> m_binder;
};
