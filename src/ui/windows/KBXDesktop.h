#pragma once

// Facts about the desktop session the windows adapt to.
namespace KBXDesktop {
// The windows are on an X server.
bool isX11();
// A compositing manager draws translucent windows (X11: the _NET_WM_CM_Sn
// selection has an owner; other platforms: assumed).
bool hasCompositor();
} // namespace KBXDesktop
