/*
 * Answers questions about the session from Qt's platform name and, on X11, from the X server
 * itself. There, a compositor counts as present when the screen's compositing-manager selection
 * has an owner.
 */
#include "ui/windows/KBXDesktop.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

bool KBXDesktop::isX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

bool KBXDesktop::hasCompositor()
{
    // Outside X11, a compositor is assumed on every platform except "offscreen".
    if (!isX11())
        return QGuiApplication::platformName() != QLatin1String("offscreen");
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    const char *display = std::getenv("DISPLAY");
    int screen = 0;
    // The screen number comes from the part after the last dot in DISPLAY, provided that dot
    // follows the last colon. So ":0.1" gives screen 1, ":0" gives 0, and a dotted host name
    // before the colon is ignored.
    if (display) {
        const std::string text(display);
        const auto dot = text.rfind('.');
        if (dot != std::string::npos && dot > text.rfind(':'))
            screen = std::atoi(text.c_str() + dot + 1);
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom)
        return false;
    bool owned = false;
    if (atom->atom != XCB_ATOM_NONE) {
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        owned = owner && owner->owner != XCB_NONE;
        // xcb allocates replies with malloc, so they are released with free; a null pointer is
        // accepted.
        std::free(owner);
    }
    std::free(atom);
    return owned;
}
