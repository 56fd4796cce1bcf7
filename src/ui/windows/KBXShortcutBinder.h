#pragma once

#include "ui/windows/KBXGlobalShortcut.h"
#include "ui/windows/KBXShortcut.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class KBXSettings;

// Keeps a settings key and a desktop-wide shortcut in step: the shortcut stored
// under the key is grabbed at binding time and grabbed again at once whenever
// the key changes (the old grab is released first; a removed shortcut stops
// working). A press runs the bound action on the main thread, asynchronously.
// A grab the display server refuses leaves the shortcut inactive, with a warning
// in the log.
class KBXShortcutBinder : public QObject {
    Q_OBJECT
public:
    // settings null: KBXSettings::shared(); grabber null: the session's own.
    explicit KBXShortcutBinder(KBXSettings *settings = nullptr, std::unique_ptr<KBXGlobalShortcut> grabber = {},
                               QObject *parent = nullptr);
    ~KBXShortcutBinder() override;

    // The binder of the program, on the shared settings and the session's grab.
    static KBXShortcutBinder *shared();

    void bindShortcutWithSettingsKey(const QString &key, std::function<void()> action);
    void breakBindingWithSettingsKey(const QString &key);

    // The shortcut read from the settings value under the key; none when absent or unreadable.
    std::optional<KBXShortcut> storedShortcut(const QString &key) const;
    bool isBound(const QString &key) const { return m_bindings.contains(key); }
    // The shortcut grabbed for the key now; none when none is, or the grab was refused.
    std::optional<KBXShortcut> activeShortcut(const QString &key) const;

    // Whether desktop-wide shortcuts can be grabbed in this session at all.
    bool isSystemWideAvailable() const;
    // Whether another program holds the combination desktop-wide.
    bool isTakenElsewhere(const KBXShortcut &shortcut) const;

    KBXGlobalShortcut *grabber() const { return m_grabber.get(); }

Q_SIGNALS:
    // The grab for the key changed (grabbed, refused or released).
    void bindingChanged(const QString &key);

private:
    struct Binding {
        int number = 0;
        std::function<void()> action;
        std::optional<KBXShortcut> active;
    };
    void rebind(const QString &key);
    void onActivated(int number);

    QPointer<KBXSettings> m_settings;
    std::unique_ptr<KBXGlobalShortcut> m_grabber;
    QHash<QString, Binding> m_bindings;
    int m_nextNumber = 1;
};
