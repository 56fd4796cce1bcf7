#pragma once

#include "ui/windows/KBXGlobalShortcut.h"

#include <QByteArray>
#include <QHash>

#include <cstdint>

class QSocketNotifier;
struct xcb_connection_t;
struct _XCBKeySymbols;

// Desktop-wide grabs on an X display: a passive key grab on the root window, one
// for each combination of the grabbed modifiers with NumLock and CapsLock, so the
// shortcut works whatever their state. Uses its own connection to the display,
// read through a socket notifier on the main thread.
class KBXGlobalShortcutX11 : public KBXGlobalShortcut {
    Q_OBJECT
public:
    // displayName: as in $DISPLAY; empty for $DISPLAY itself.
    explicit KBXGlobalShortcutX11(const QByteArray &displayName = {}, QObject *parent = nullptr);
    ~KBXGlobalShortcutX11() override;

    bool isAvailable() const override;
    bool grab(int number, const KBXShortcut &shortcut) override;
    void release(int number) override;
    bool isTakenElsewhere(const KBXShortcut &shortcut) override;

    // The X keysym of a Qt key, 0 when there is none.
    static uint32_t keysymForKey(int key);

private:
    struct Grab {
        uint8_t keycode = 0;
        uint16_t modifiers = 0;
    };
    // Grabs keycode+modifiers with every lock combination; false (nothing left
    // grabbed) when the server refuses one.
    bool grabAll(const Grab &grab);
    void ungrabAll(const Grab &grab);
    bool resolve(const KBXShortcut &shortcut, Grab *out);
    void readEvents();
    void loadLockMasks();

    xcb_connection_t *m_connection = nullptr;
    uint32_t m_root = 0;
    _XCBKeySymbols *m_symbols = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    uint16_t m_numLockMask = 0;
    QHash<int, Grab> m_grabs;
};
