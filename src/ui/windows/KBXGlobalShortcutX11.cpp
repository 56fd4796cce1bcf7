/*
 * Implements desktop-wide key grabs on X11 over a private xcb connection, separate from Qt's. A
 * shortcut is resolved to a keycode and modifier mask, then grabbed on the root window in four
 * lock variants so Caps Lock and NumLock do not matter. Each grab is stored in m_grabs under the
 * caller's number. A socket notifier on the connection's descriptor drives readEvents(), which
 * matches key presses against m_grabs and emits activated. Several numbers may share one server
 * grab, which is released only with the last of them. If the connection fails, the object is
 * unavailable and refuses every grab.
 */
#include "ui/windows/KBXGlobalShortcutX11.h"

#include "util/KBXLog.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <memory>

namespace {
constexpr uint32_t XK_NumLock = 0xff7f;

// xcb allocates its replies and keycode lists with malloc, so XcbPtr releases them with free.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Alt maps to Mod1 and Meta to Mod4. Qt modifiers other than these four add nothing to the mask.
uint16_t x11Modifiers(Qt::KeyboardModifiers modifiers)
{
    uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}
} // namespace

std::unique_ptr<KBXGlobalShortcut> KBXGlobalShortcut::createForSession()
{
    // The X11 grab is used only outside Wayland, with DISPLAY set and a working connection. Every
    // other case gets the stub that refuses all grabs.
    if (!isWaylandSession() && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        auto x11 = std::make_unique<KBXGlobalShortcutX11>();
        if (x11->isAvailable())
            return x11;
    }
    return std::make_unique<KBXGlobalShortcutUnavailable>();
}

bool KBXGlobalShortcut::isWaylandSession()
{
    // Any one of three signs is enough: the session type, a Wayland display variable, or Qt's own
    // platform name.
    if (qgetenv("XDG_SESSION_TYPE") == "wayland")
        return true;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

KBXGlobalShortcutX11::KBXGlobalShortcutX11(const QByteArray &displayName, QObject *parent)
    : KBXGlobalShortcut(parent)
{
    int screenNumber = 0;
    // An empty name passes null, so xcb falls back to DISPLAY. screenNumber receives the screen
    // named in the display string.
    m_connection = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (xcb_connection_has_error(m_connection)) {
        KBXLogWarning(QStringLiteral("The X display %1 cannot be reached: no global shortcut")
                          .arg(QString::fromLocal8Bit(displayName.isEmpty() ? qgetenv("DISPLAY") : displayName)));
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // Steps the setup's screen iterator forward to the screen named in the display string.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    m_root = it.data->root;
    m_symbols = xcb_key_symbols_alloc(m_connection);
    // The lock masks must be known before any grab, because grabAll and readEvents both use
    // m_numLockMask.
    loadLockMasks();

    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KBXGlobalShortcutX11::readEvents);
}

KBXGlobalShortcutX11::~KBXGlobalShortcutX11()
{
    if (!m_connection)
        return;
    // All server grabs are dropped and flushed before disconnecting, so the requests actually
    // reach the server.
    for (const Grab &grab : std::as_const(m_grabs))
        ungrabAll(grab);
    xcb_flush(m_connection);
    if (m_symbols)
        xcb_key_symbols_free(m_symbols);
    xcb_disconnect(m_connection);
}

bool KBXGlobalShortcutX11::isAvailable() const
{
    return m_connection && !xcb_connection_has_error(m_connection);
}

void KBXGlobalShortcutX11::loadLockMasks()
{
    // NumLock is whichever modifier holds the Num_Lock key; Mod2 on most layouts.
    m_numLockMask = XCB_MOD_MASK_2;
    XcbPtr<xcb_keycode_t> numLock(xcb_key_symbols_get_keycode(m_symbols, XK_NumLock));
    // If NumLock has no keycode on this keyboard, the Mod2 default stands.
    if (!numLock || numLock.get()[0] == XCB_NO_SYMBOL)
        return;
    XcbPtr<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    if (!mapping)
        return;
    const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    // The modifier map has eight rows (Shift, Lock, Control, Mod1 to Mod5), each
    // keycodes_per_modifier long. The row holding NumLock's keycode gives the bit; for example,
    // row 4 gives 1 << 4, the Mod2 mask.
    for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < perModifier; ++k) {
            if (codes[mod * perModifier + k] == numLock.get()[0]) {
                m_numLockMask = uint16_t(1u << mod);
                return;
            }
        }
    }
}

uint32_t KBXGlobalShortcutX11::keysymForKey(int key)
{
    // Letters map to their lowercase keysyms: Qt::Key_A gives 'a', and Qt::Key_Z gives 'z'.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return uint32_t(key - Qt::Key_A + 'a');
    if (key >= 0x20 && key <= 0x7e)
        return uint32_t(key); // Latin-1 printable keys share their code with the keysym
    // F-key keysyms are contiguous: F1 is 0xffbe, F2 is 0xffbf, and so on.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return uint32_t(0xffbe + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Tab: return 0xff09;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Enter: return 0xff8d;
    case Qt::Key_Insert: return 0xff63;
    case Qt::Key_Delete: return 0xffff;
    case Qt::Key_Pause: return 0xff13;
    case Qt::Key_Print: return 0xff61;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    case Qt::Key_Menu: return 0xff67;
    // Keys not listed return 0, which resolve() treats as a combination that cannot be grabbed.
    default: return 0;
    }
}

bool KBXGlobalShortcutX11::resolve(const KBXShortcut &shortcut, Grab *out)
{
    if (!isAvailable() || shortcut.isEmpty())
        return false;
    const uint32_t keysym = keysymForKey(shortcut.key);
    if (!keysym)
        return false;
    XcbPtr<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(m_symbols, keysym));
    if (!codes || codes.get()[0] == XCB_NO_SYMBOL)
        return false;
    // Only the first keycode producing the keysym is grabbed.
    out->keycode = codes.get()[0];
    out->modifiers = x11Modifiers(shortcut.modifiers);
    return true;
}

bool KBXGlobalShortcutX11::grabAll(const Grab &grab)
{
    // The four variants are no lock, Caps Lock, NumLock and both, so the shortcut fires whatever
    // lock state the keyboard is in.
    const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, m_numLockMask, uint16_t(XCB_MOD_MASK_LOCK | m_numLockMask)};
    xcb_void_cookie_t cookies[4];
    for (int i = 0; i < 4; ++i)
        cookies[i] = xcb_grab_key_checked(m_connection, 1, m_root, grab.modifiers | locks[i], grab.keycode,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    bool refused = false;
    // All four checks are read before deciding. Any single error refuses the whole grab, and the
    // variants that did succeed are undone below.
    for (xcb_void_cookie_t cookie : cookies) {
        XcbPtr<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie));
        if (error)
            refused = true;
    }
    // Checking the replies may have read key events into the queue.
    QTimer::singleShot(0, this, &KBXGlobalShortcutX11::readEvents);
    if (refused) {
        ungrabAll(grab);
        xcb_flush(m_connection);
    }
    return !refused;
}

void KBXGlobalShortcutX11::ungrabAll(const Grab &grab)
{
    const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, m_numLockMask, uint16_t(XCB_MOD_MASK_LOCK | m_numLockMask)};
    for (uint16_t lock : locks)
        xcb_ungrab_key(m_connection, grab.keycode, m_root, grab.modifiers | lock);
}

bool KBXGlobalShortcutX11::grab(int number, const KBXShortcut &shortcut)
{
    // The old grab for this number is released first, so a failed new grab leaves the number with
    // none.
    release(number);
    Grab grab;
    if (!resolve(shortcut, &grab))
        return false;
    // The server answers BadAccess when another client holds the combination; a
    // second grab of our own replaces the first, and release() keeps shared ones.
    if (!grabAll(grab))
        return false;
    // Inserting replaces any earlier entry under the same number.
    m_grabs.insert(number, grab);
    return true;
}

void KBXGlobalShortcutX11::release(int number)
{
    const auto it = m_grabs.constFind(number);
    if (it == m_grabs.cend() || !m_connection)
        return;
    const Grab grab = *it;
    m_grabs.erase(it);
    // Another number with the same keycode and modifiers still relies on the server grab, so it is
    // kept.
    for (const Grab &other : std::as_const(m_grabs))
        if (other.keycode == grab.keycode && other.modifiers == grab.modifiers)
            return; // still grabbed for another number
    ungrabAll(grab);
    xcb_flush(m_connection);
}

bool KBXGlobalShortcutX11::isTakenElsewhere(const KBXShortcut &shortcut)
{
    Grab probe;
    if (!resolve(shortcut, &probe))
        return false;
    // A combination this object already holds is not taken elsewhere. Probing it would also
    // release the caller's own grab.
    for (const Grab &own : std::as_const(m_grabs))
        if (own.keycode == probe.keycode && own.modifiers == probe.modifiers)
            return false;
    // The probe actually grabs: a refusal means another client holds the combination, and a
    // success is undone at once.
    if (!grabAll(probe))
        return true;
    ungrabAll(probe);
    xcb_flush(m_connection);
    return false;
}

void KBXGlobalShortcutX11::readEvents()
{
    if (!m_connection)
        return;
    if (xcb_connection_has_error(m_connection)) {
        KBXLogWarning(QStringLiteral("The connection to the X display was lost: the global shortcut stops working"));
        // Disabling the notifier stops the dead descriptor from waking the event loop again.
        m_notifier->setEnabled(false);
        return;
    }
    // Caps Lock and NumLock bits are stripped, and & 0xff drops the pointer-button bits, so the
    // state compares equal to the stored modifiers.
    const uint16_t ignored = XCB_MOD_MASK_LOCK | m_numLockMask;
    while (xcb_generic_event_t *raw = xcb_poll_for_event(m_connection)) {
        XcbPtr<xcb_generic_event_t> event(raw);
        // Masking with 0x7f clears the bit set on events sent by other clients, so those key
        // presses match too.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
            continue;
        const auto *press = reinterpret_cast<const xcb_key_press_event_t *>(event.get());
        const uint16_t state = press->state & ~ignored & 0xff;
        for (auto it = m_grabs.cbegin(); it != m_grabs.cend(); ++it) {
            if (it->keycode == press->detail && it->modifiers == state) {
                // Only the first matching number in m_grabs' iteration order is reported, even
                // when several numbers share the combination.
                Q_EMIT activated(it.key());
                break;
            }
        }
    }
}
