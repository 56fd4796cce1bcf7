# The Debian package, built by CPack from the install rules of KorbexInstall.cmake
# (scripts/package runs it): build/korbex_<version>_<arch>.deb.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korbex)
set(CPACK_PACKAGE_VENDOR "The Korbex developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORBEX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "App Store sales in the system tray")
# Kept under 80 columns a line: the package's long description as apt shows it.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Korbex is for developers who sell apps on Apple's App Store. It signs in"
  "with an Apple ID (with two-step or two-factor verification), downloads the"
  "team's apps, in-app purchases and the daily units and proceeds of the last"
  "seven days into a local store, refreshes them every 30 minutes and shows"
  "the latest day's totals, with a seven-day chart per app, in a popup under"
  "its tray icon. A desktop notification announces new sales."
  "."
  "korbex-cli offers the same from a terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORBEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KORBEX_HOMEPAGE_URL}")
# The shared libraries come from dpkg-shlibdeps; the services Korbex talks to on a
# desktop (a session bus, a Secret Service for the passwords) are recommended: the
# program says what is missing when they are not there. libcurl, libsecret and
# libcrypto are loaded when first used (dlopen), so dpkg-shlibdeps cannot see them:
# they are named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.68), libsecret-1-0, libssl3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)

# The package holds korbex, korbex-cli and their data; scripts/package builds
# those alone, so installing need not build the tests and benchmarks first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(KORBEX_BUILD_TESTS)
  add_test(NAME test_package COMMAND env BUILD_DIR=${PROJECT_BINARY_DIR} bash ${PROJECT_SOURCE_DIR}/scripts/package --check)
  set_tests_properties(test_package PROPERTIES TIMEOUT 600 RUN_SERIAL ON)
endif()
