# What `cmake --install` puts where: the two programs, the desktop entry, the
# application and tray icons, the AppStream metadata, the man pages, shell
# completion and the documentation. Every file that names the application id takes
# it from KORBEX_APP_ID. korbex-sandbox, the tests and benchmarks are not installed.

include(GNUInstallDirs)
# The documentation folder follows the package's name, not the project's.
set(KORBEX_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/korbex")

# Installed folders are world-readable whatever the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The licence of Korbex itself (an SPDX id), for the AppStream metadata and the
# Debian copyright file.
set(KORBEX_LICENSE "MIT" CACHE STRING "Korbex's licence (SPDX id)")
# Who answers for the package: the Debian package's maintainer and changelog signer.
set(KORBEX_MAINTAINER "Korbex developers <korbex@users.noreply.github.com>" CACHE STRING
  "Package maintainer (Name <address>)")
# The release date of PROJECT_VERSION, shown in the metadata's release list and the man pages.
set(KORBEX_RELEASE_DATE "2026-12-12")
# Where the screenshots under docs/ are published, for the AppStream metadata.
set(KORBEX_SCREENSHOT_URL "${KORBEX_SOURCE_URL}/raw/HEAD/docs" CACHE STRING
  "Address of the folder holding the screenshots in docs/")

set(_kbx_data ${PROJECT_SOURCE_DIR}/data)
set(_kbx_out ${PROJECT_BINARY_DIR}/data)
file(MAKE_DIRECTORY ${_kbx_out})

install(TARGETS korbex korbex-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Desktop entry and AppStream metadata.
configure_file(${_kbx_data}/korbex.desktop.in ${_kbx_out}/${KORBEX_APP_ID}.desktop @ONLY)
configure_file(${_kbx_data}/korbex.metainfo.xml.in ${_kbx_out}/${KORBEX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${_kbx_out}/${KORBEX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_kbx_out}/${KORBEX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons: the application's artwork as the scalable icon, rendered to PNG for the
# fixed sizes, and a one-colour symbolic variant for panels.
set(_kbx_icon_svg ${PROJECT_SOURCE_DIR}/src/ui/sales/artwork/Korbex.svg)
install(FILES ${_kbx_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${KORBEX_APP_ID}.svg)
install(FILES ${_kbx_data}/icons/korbex-symbolic.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps
  RENAME ${KORBEX_APP_ID}-symbolic.svg)

set(_kbx_generated)
find_program(KORBEX_RSVG_CONVERT rsvg-convert)
if(KORBEX_RSVG_CONVERT)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png ${_kbx_out}/icons/${size}/${KORBEX_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_kbx_out}/icons/${size}
      COMMAND ${KORBEX_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${_kbx_icon_svg}
      DEPENDS ${_kbx_icon_svg} VERBATIM)
    list(APPEND _kbx_generated ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(WARNING "rsvg-convert not found (Debian: librsvg2-bin): only the scalable icon is installed")
endif()

# Man pages and the changelog, compressed as Debian expects (no name or time stamp
# in the gzip header, so the package is reproducible).
function(_kbx_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

foreach(page korbex korbex-cli)
  configure_file(${_kbx_data}/man/${page}.1.in ${_kbx_out}/${page}.1 @ONLY)
  _kbx_gzip(${_kbx_out}/${page}.1 ${_kbx_out}/${page}.1.gz)
  list(APPEND _kbx_generated ${_kbx_out}/${page}.1.gz)
  install(FILES ${_kbx_out}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

configure_file(${_kbx_data}/debian/changelog.in ${_kbx_out}/changelog @ONLY)
_kbx_gzip(${_kbx_out}/changelog ${_kbx_out}/changelog.gz)
list(APPEND _kbx_generated ${_kbx_out}/changelog.gz)

add_custom_target(korbex_data ALL DEPENDS ${_kbx_generated})

# Shell completion for korbex-cli.
install(FILES ${_kbx_data}/completions/korbex-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME korbex-cli)
install(FILES ${_kbx_data}/completions/_korbex-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# Documentation: the libraries' licences (the text the About window shows), the
# copyright of Korbex and the changelog.
configure_file(${_kbx_data}/debian/copyright.in ${_kbx_out}/copyright @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/src/ui/windows/resources/licenses.txt ${_kbx_out}/copyright
  ${_kbx_out}/changelog.gz DESTINATION ${KORBEX_INSTALL_DOCDIR})

# The installed tree is checked by scripts/check-install: it installs into a
# temporary DESTDIR and validates what it finds there.
if(KORBEX_BUILD_TESTS)
  add_test(NAME test_install
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-install ${PROJECT_BINARY_DIR})
  set_tests_properties(test_install PROPERTIES TIMEOUT 300)
endif()
