/*
 * Ties settings keys to desktop-wide shortcuts through a grabber object. Each bound key gets an
 * entry in m_bindings with a fixed number, the action to run and the shortcut actually grabbed.
 * bindShortcutWithSettingsKey and each settings change for a bound key go through rebind, which
 * compares the stored shortcut with the grabbed one and grabs again only when they differ. The
 * grabber reports presses by number, and onActivated maps that number back to the entry's action.
 * The destructor releases every number still held.
 */
#include "ui/windows/KBXShortcutBinder.h"

#include "platform/KBXSettings.h"
#include "util/KBXLog.h"

#include <QCoreApplication>
#include <QMetaObject>

KBXShortcutBinder::KBXShortcutBinder(KBXSettings *settings, std::unique_ptr<KBXGlobalShortcut> grabber,
                                     QObject *parent)
    : QObject(parent), m_settings(settings ? settings : KBXSettings::shared()),
      m_grabber(grabber ? std::move(grabber) : KBXGlobalShortcut::createForSession())
{
    // Only keys already bound react; without this check, rebind's m_bindings[key] would create an
    // entry with number 0 for any unrelated key that changes.
    connect(m_settings, &KBXSettings::changed, this, [this](const QString &key) {
        if (m_bindings.contains(key))
            rebind(key);
    });
    connect(m_grabber.get(), &KBXGlobalShortcut::activated, this, &KBXShortcutBinder::onActivated);
}

KBXShortcutBinder::~KBXShortcutBinder()
{
    // Releases by number, whether or not that binding currently holds a grab.
    for (const Binding &binding : std::as_const(m_bindings))
        m_grabber->release(binding.number);
}

KBXShortcutBinder *KBXShortcutBinder::shared()
{
    // A QPointer clears itself when the binder is destroyed, for example with the application, so
    // a later call creates a fresh binder instead of returning a dangling one.
    static QPointer<KBXShortcutBinder> binder;
    if (!binder) {
        binder = new KBXShortcutBinder();
        // Parenting to the application ties the binder's lifetime to it; with no application
        // instance the binder stays unparented.
        if (QCoreApplication *app = QCoreApplication::instance())
            binder->setParent(app);
    }
    return binder;
}

void KBXShortcutBinder::bindShortcutWithSettingsKey(const QString &key, std::function<void()> action)
{
    Binding &binding = m_bindings[key];
    // A new entry starts at 0, and numbers are handed out from 1, so a key keeps its number when
    // bound again: the first key gets 1, the second 2, and binding the first again keeps 1 and
    // only swaps the action.
    if (binding.number == 0)
        binding.number = m_nextNumber++;
    binding.action = std::move(action);
    rebind(key);
}

void KBXShortcutBinder::breakBindingWithSettingsKey(const QString &key)
{
    const auto it = m_bindings.find(key);
    if (it == m_bindings.end())
        return;
    m_grabber->release(it->number);
    m_bindings.erase(it);
    Q_EMIT bindingChanged(key);
}

std::optional<KBXShortcut> KBXShortcutBinder::storedShortcut(const QString &key) const
{
    if (!m_settings)
        return std::nullopt;
    const QString text = m_settings->string(key);
    if (text.isEmpty())
        return std::nullopt;
    return KBXShortcut::fromPortableText(text);
}

std::optional<KBXShortcut> KBXShortcutBinder::activeShortcut(const QString &key) const
{
    const auto it = m_bindings.constFind(key);
    return it == m_bindings.cend() ? std::nullopt : it->active;
}

bool KBXShortcutBinder::isSystemWideAvailable() const { return m_grabber->isAvailable(); }

bool KBXShortcutBinder::isTakenElsewhere(const KBXShortcut &shortcut) const
{
    return m_grabber->isTakenElsewhere(shortcut);
}

void KBXShortcutBinder::rebind(const QString &key)
{
    Binding &binding = m_bindings[key];
    const std::optional<KBXShortcut> wanted = storedShortcut(key);
    // Two empty optionals also compare equal, so an unchanged or still-absent shortcut returns
    // here without a release and without a bindingChanged signal.
    if (wanted == binding.active)
        return;
    // The old grab goes before the new one, so after a refusal the key holds no shortcut at all.
    m_grabber->release(binding.number);
    binding.active.reset();
    if (wanted && m_grabber->isAvailable()) {
        if (m_grabber->grab(binding.number, *wanted))
            binding.active = wanted;
        else
            KBXLogWarning(QStringLiteral("The global shortcut %1 could not be registered: another program holds it")
                              .arg(wanted->toPortableText()));
    } else if (!wanted && m_settings && !m_settings->string(key).isEmpty()) {
        // Only reached when the stored text is non-empty but did not parse into a shortcut.
        KBXLogWarning(QStringLiteral("The stored shortcut \"%1\" is not readable; no global shortcut is set")
                          .arg(m_settings->string(key)));
    }
    // Emitted after a grab, after a refusal and after a removal alike.
    Q_EMIT bindingChanged(key);
}

void KBXShortcutBinder::onActivated(int number)
{
    for (const Binding &binding : std::as_const(m_bindings)) {
        if (binding.number == number && binding.action) {
            // Numbers are never reused because m_nextNumber only grows, so at most one entry
            // matches; the queued call runs the action from the event loop after this handler
            // returns.
            QMetaObject::invokeMethod(this, binding.action, Qt::QueuedConnection);
            return;
        }
    }
}
