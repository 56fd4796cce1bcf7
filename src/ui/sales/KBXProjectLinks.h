#pragma once

#include <QUrl>

#include <functional>

// The project's web addresses (set when the build is configured) and the one way
// the windows open them in the default browser.
namespace KBXProjectLinks {

QUrl homepage();
QUrl sourceCode();
QUrl issues();   // "Feedback"
QUrl releases(); // "Check For Update"

// Opens the address in the default browser; false when no browser took it.
bool open(const QUrl &url);
// Replaces the browser (tests); an empty function restores it.
void setOpener(std::function<bool(const QUrl &)> opener);

} // namespace KBXProjectLinks
