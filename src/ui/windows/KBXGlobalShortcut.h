#pragma once

#include "ui/windows/KBXShortcut.h"

#include <QObject>

#include <memory>

// A desktop-wide key grab: the platform piece under the shortcut binder. Each
// grab has a number chosen by the caller; activated(number) comes on the main
// thread when its combination is pressed, whichever window has the focus.
class KBXGlobalShortcut : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // false where this session allows no desktop-wide grab (Wayland, no display).
    virtual bool isAvailable() const = 0;
    // Grabs the combination under the number (replacing that number's earlier
    // grab); false when the display server refuses it (another program holds it).
    virtual bool grab(int number, const KBXShortcut &shortcut) = 0;
    virtual void release(int number) = 0;
    // Whether another program holds the combination now. Our own grabs do not count.
    virtual bool isTakenElsewhere(const KBXShortcut &shortcut) = 0;

    // The grab this session allows: the X11 one when an X display is there and
    // the session is not a Wayland one; otherwise one that is not available.
    static std::unique_ptr<KBXGlobalShortcut> createForSession();
    // Whether the session is a Wayland one (its X display, if any, sees only X programs' keys).
    static bool isWaylandSession();

Q_SIGNALS:
    void activated(int number);
};

// The grab of a session without one.
class KBXGlobalShortcutUnavailable : public KBXGlobalShortcut {
    Q_OBJECT
public:
    using KBXGlobalShortcut::KBXGlobalShortcut;
    bool isAvailable() const override { return false; }
    bool grab(int, const KBXShortcut &) override { return false; }
    void release(int) override {}
    bool isTakenElsewhere(const KBXShortcut &) override { return false; }
};
