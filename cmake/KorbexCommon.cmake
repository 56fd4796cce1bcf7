# One interface target carrying the language level, warnings and Qt defines
# that every Korbex target shares.
add_library(korbex_common INTERFACE)
target_compile_features(korbex_common INTERFACE cxx_std_20)
target_compile_options(korbex_common INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(korbex_common INTERFACE
  QT_NO_CONTEXTLESS_CONNECT
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_KEYWORDS
  KORBEX_VERSION="${PROJECT_VERSION}")

# kbx_add_module(NAME SOURCES ... LIBS ...): one static library per source folder,
# so that each part of the core builds and links on its own.
function(kbx_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC korbex_common ${ARG_LIBS})
endfunction()

# kbx_add_test(NAME SOURCES ... LIBS ...): one QtTest executable and one ctest entry.
function(kbx_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE korbex_common Qt6::Test kbx_testsupport ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KORBEX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# kbx_add_tests_in_folder(LIBS ...): every test_*.cpp of the calling folder becomes
# one test executable linked with LIBS.
function(kbx_add_tests_in_folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    kbx_add_test(${name} SOURCES ${src} LIBS ${ARG_LIBS})
  endforeach()
endfunction()

# The project's addresses, used by the About window, the settings menu's
# "Feedback" and "Check For Update", the login window's help button and the
# desktop entries. Each can be set at configure time (-DKORBEX_HOMEPAGE_URL=...).
set(KORBEX_HOMEPAGE_URL "https://korbex.github.io" CACHE STRING "The project's web page")
set(KORBEX_SOURCE_URL "https://github.com/korbex/korbex" CACHE STRING "The project's source code")
set(KORBEX_ISSUES_URL "${KORBEX_SOURCE_URL}/issues" CACHE STRING "The project's issue page")
set(KORBEX_RELEASES_URL "${KORBEX_SOURCE_URL}/releases" CACHE STRING "The project's releases page")
# The desktop application id: the name of the desktop and autostart entries.
set(KORBEX_APP_ID "io.github.korbex.Korbex" CACHE STRING "Desktop application id")

# The build number: the commit count of the source tree when CMake ran (0 outside
# a git checkout), unless given with -DKORBEX_BUILD_NUMBER=N.
if(NOT DEFINED KORBEX_BUILD_NUMBER OR KORBEX_BUILD_NUMBER STREQUAL "")
  set(_kbx_build_number 0)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _kbx_count OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _kbx_rc ERROR_QUIET)
    if(_kbx_rc EQUAL 0 AND _kbx_count MATCHES "^[0-9]+$")
      set(_kbx_build_number ${_kbx_count})
    endif()
  endif()
  set(KORBEX_BUILD_NUMBER_VALUE ${_kbx_build_number})
else()
  set(KORBEX_BUILD_NUMBER_VALUE ${KORBEX_BUILD_NUMBER})
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/KBXBuildInfo.h.in
  ${PROJECT_BINARY_DIR}/generated/KBXBuildInfo.h @ONLY)
target_include_directories(korbex_common INTERFACE ${PROJECT_BINARY_DIR}/generated)
