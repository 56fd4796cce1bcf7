#pragma once

#include <QObject>
#include <QString>

#include <functional>

// `korbex --toggle`: where Korbex cannot grab a shortcut itself (Wayland), the
// desktop's own keyboard settings bind this command. The running Korbex offers a
// Toggle method on the session bus; the command calls it and ends.
class KBXToggleService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.github.korbex.Korbex")
public:
    static QString serviceName(); // the application id
    static QString objectPath();  // "/io/github/korbex/Korbex"

    explicit KBXToggleService(std::function<void()> toggle, QObject *parent = nullptr);
    ~KBXToggleService() override;

    // Claims the name and exports the object; false (with a warning in the log)
    // when there is no session bus or another Korbex holds the name.
    bool registerOnSessionBus();

    // What `korbex --toggle` does: asks the running Korbex to toggle its popup.
    // false, with the reason in *error, when none runs.
    static bool sendToggle(QString *error = nullptr);

public Q_SLOTS:
    void Toggle();

private:
    std::function<void()> m_toggle;
    bool m_registered = false;
};
