# What `cmake --install build --prefix P` installs, and the Debian package
# (`cpack -G DEB` in the build folder) made of the same files:
#
#   bin/tarvok                                  the command line (the package: /usr/games/tarvok)
#   lib/tarvok/tarvok-{window,lineedit}.so      its modules: the window and sound, the monitor's line
#                                               editing (TARVOK_MODULE_INSTALL_DIR)
#   share/man/man6/tarvok.6                     its manual (gzipped in the package)
#   share/applications/tarvok.desktop           the game in the desktop's menus
#   share/icons/hicolor/scalable/apps/tarvok.svg
#   share/doc/tarvok/                           CHANGELOG.md, changelog.gz, copyright
#   share/tarvok/web/                           the browser's page, when it was built
#   lib/libretro/tarvok_libretro.{so,info}      the libretro core, when it is built (the package:
#                                               /usr/lib/<multiarch>/libretro/, where Debian's RetroArch looks)
#   lib/python3/dist-packages/tarvok/           the Python module (TARVOK_PYTHON_INSTALL_DIR)
#   include/tarvok/, lib/libtarvokcore.a,       the machine library for programs that
#   lib/cmake/tarvok/                           embed it: find_package(tarvok)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARVOK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TARVOK_MAINTAINER "Seed 32b1719e maintainers <maintainers@users.noreply.c-seed-32b1719e.example>")
set(TARVOK_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvok)

install(TARGETS tarvok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program's modules (the window, the monitor's line editing), where the
# program looks for them: TARVOK_MODULE_INSTALL_DIR, ../lib/tarvok from bin/
# (and from games/ in the package). Not executable, as lintian wants libraries.
install(TARGETS tarvok_window tarvok_lineedit LIBRARY DESTINATION ${TARVOK_MODULE_INSTALL_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The machine library: arcade.hpp and every header of src/ it includes, found
# by following its #include "..." lines, so the installed set stays whole when
# the headers change. A header of the command line among them is an error.
set(TARVOK_PUBLIC_HEADERS "")
set(headers_to_read arcade.hpp)
while(headers_to_read)
  list(POP_FRONT headers_to_read header)
  if(header IN_LIST TARVOK_PUBLIC_HEADERS)
    continue()
  endif()
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
    message(FATAL_ERROR "The library's public headers include ${header}, which is not in src/")
  endif()
  list(APPEND TARVOK_PUBLIC_HEADERS ${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/${header} include_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS include_lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    list(APPEND headers_to_read ${included})
  endforeach()
endwhile()
list(TRANSFORM TARVOK_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/src/ OUTPUT_VARIABLE public_header_paths)
install(FILES ${public_header_paths} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvok)
install(TARGETS tarvokcore EXPORT tarvokTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT tarvokTargets NAMESPACE tarvok:: FILE tarvokTargets.cmake DESTINATION ${TARVOK_CMAKE_INSTALL_DIR})
configure_package_config_file(${TARVOK_PACKAGING_DIR}/tarvokConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/tarvokConfig.cmake INSTALL_DESTINATION ${TARVOK_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/tarvokConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tarvokConfig.cmake ${CMAKE_BINARY_DIR}/packaging/tarvokConfigVersion.cmake
  DESTINATION ${TARVOK_CMAKE_INSTALL_DIR})

# The manual page, made at build time by help2man from `tarvok --help` and
# `tarvok --version` (through packaging/help2man-input.sh) and the sections
# of packaging/tarvok.h2m: the options in it are always the program's own.
# Not in sanitizer and fuzzing builds, which install nothing.
set(TARVOK_MANUAL "")
set(TARVOK_PLAIN_BUILD OFF)
if(NOT TARVOK_SANITIZE AND NOT TARVOK_THREAD_SANITIZE AND NOT TARVOK_FUZZ)
  set(TARVOK_PLAIN_BUILD ON)
endif()
if(TARVOK_PLAIN_BUILD)
  find_program(TARVOK_HELP2MAN help2man)
  if(TARVOK_HELP2MAN)
    set(TARVOK_MANUAL ${CMAKE_BINARY_DIR}/tarvok.6)
    add_custom_command(OUTPUT ${TARVOK_MANUAL}
      COMMAND ${CMAKE_COMMAND} -E env TARVOK_BINARY=$<TARGET_FILE:tarvok>
        ${TARVOK_HELP2MAN} --no-info --no-discard-stderr --section=6
          "--name=an Intel 8080 emulator that plays Space Invaders"
          --include=${TARVOK_PACKAGING_DIR}/tarvok.h2m
          --output=${TARVOK_MANUAL}
          ${TARVOK_PACKAGING_DIR}/help2man-input.sh
      DEPENDS tarvok ${TARVOK_PACKAGING_DIR}/tarvok.h2m ${TARVOK_PACKAGING_DIR}/help2man-input.sh
      COMMENT "The manual page tarvok.6 from tarvok --help"
      VERBATIM)
    add_custom_target(tarvok_manual ALL DEPENDS ${TARVOK_MANUAL})
    install(FILES ${TARVOK_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
  else()
    message(STATUS "TARVOK manual page: not made: no help2man (Debian's help2man)")
  endif()
endif()

# The desktop's menu entry and our own icon.
install(FILES ${TARVOK_PACKAGING_DIR}/tarvok.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TARVOK_PACKAGING_DIR}/tarvok.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The history, the copyright, and the history in Debian's changelog form
# (made from CHANGELOG.md, gzipped as Debian keeps it).
set(TARVOK_DEBIAN_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${TARVOK_DEBIAN_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DVERSION=${PROJECT_VERSION}
    -DMAINTAINER=${TARVOK_MAINTAINER}
    -DOUTPUT=${CMAKE_BINARY_DIR}/packaging/changelog -P ${TARVOK_PACKAGING_DIR}/debian_changelog.cmake
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${TARVOK_PACKAGING_DIR}/debian_changelog.cmake
  COMMENT "Debian's changelog.gz from CHANGELOG.md"
  VERBATIM)
add_custom_target(tarvok_changelog ALL DEPENDS ${TARVOK_DEBIAN_CHANGELOG})
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${TARVOK_DEBIAN_CHANGELOG} ${TARVOK_PACKAGING_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The browser's page, from an Emscripten build of it (the web_in_chromium test
# makes one in build/web; by hand: emcmake cmake -S . -B build/web
# -DTARVOK_WINDOW=web && cmake --build build/web). Installed when all four of
# its files are there at install time; otherwise left out, with a message.
set(TARVOK_WEB_BUILD_DIR "${CMAKE_BINARY_DIR}/web" CACHE PATH
  "The Emscripten build whose page (index.html, page.js, tarvok.js, tarvok.wasm) is installed under share/tarvok/web")
install(CODE "
  set(web_files index.html page.js tarvok.js tarvok.wasm)
  set(web_paths \"\")
  foreach(file IN LISTS web_files)
    if(EXISTS \"${TARVOK_WEB_BUILD_DIR}/\${file}\")
      list(APPEND web_paths \"${TARVOK_WEB_BUILD_DIR}/\${file}\")
    endif()
  endforeach()
  list(LENGTH web_paths web_found)
  if(web_found EQUAL 4)
    file(INSTALL \${web_paths} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tarvok/web\")
  else()
    message(STATUS \"The web page is not installed: no Emscripten build of it in ${TARVOK_WEB_BUILD_DIR}\")
  endif()")

# The libretro core and its information file, where the core is built
# (libretro/ added before this file): lib/libretro/ holds both; RetroArch's
# menus read information files from share/libretro/info/ too.
if(TARGET tarvok_libretro)
  # Not executable: a library that is, is an error to lintian.
  install(TARGETS tarvok_libretro LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/libretro
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES $<TARGET_FILE_DIR:tarvok_libretro>/tarvok_libretro.info DESTINATION ${CMAKE_INSTALL_LIBDIR}/libretro)
  install(FILES $<TARGET_FILE_DIR:tarvok_libretro>/tarvok_libretro.info DESTINATION ${CMAKE_INSTALL_DATADIR}/libretro/info)
endif()

if(TARVOK_TESTS AND TARVOK_PLAIN_BUILD)
  # The installed prefix: every file there, and a program outside the sources
  # built against it alone (the same program built here gives its expected output).
  add_executable(tarvok_outside_in_tree ${TARVOK_PACKAGING_DIR}/outside/outside.cpp)
  target_include_directories(tarvok_outside_in_tree PRIVATE ${CMAKE_BINARY_DIR}/packaging/include)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/include)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/packaging/include/tarvok SYMBOLIC)
  target_link_libraries(tarvok_outside_in_tree PRIVATE tarvokcore)
  add_test(NAME install_and_outside_project
    COMMAND bash ${TARVOK_PACKAGING_DIR}/check_install.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
      ${TARVOK_SHARED_ROMS}/invaders.rom $<TARGET_FILE:tarvok_outside_in_tree>)
  set_tests_properties(install_and_outside_project PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  if(TARVOK_MANUAL)
    # The manual renders without a warning from man, and lexgrog reads its NAME.
    add_test(NAME manual_page_renders
      COMMAND sh -c "lexgrog \"$1\" && warnings=$(MANWIDTH=80 man --warnings -l \"$1\" 2>&1 >/dev/null) && [ -z \"$warnings\" ] || { echo \"$warnings\"; exit 1; }"
        manual ${TARVOK_MANUAL})
  endif()
endif()

# The Debian package: `cpack -G DEB` in the build folder makes
# tarvok_VERSION_amd64.deb with everything above under /usr; its library
# dependencies are read from the binaries (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME tarvok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TARVOK")
set(CPACK_PACKAGE_CONTACT "${TARVOK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Intel 8080 emulator that plays Space Invaders")
set(CPACK_PACKAGE_DESCRIPTION "TARVOK emulates the Intel 8080 processor and the Space Invaders arcade
machine built around it: the exact 8080 and board, or TARVOK's own processor
model. It plays the game in a window with the cabinet's sounds, colour
overlay, save states and rewind, runs CP/M programs and the classic 8080
diagnostics, and has a monitor for stepping through programs.
.
The package holds the command line tarvok, its manual, a desktop menu entry,
the Python module tarvok (the machine and a reinforcement-learning
environment with NumPy), and the machine library with its headers and CMake
package for programs that embed it. The game's ROM image is not included.")
if(TARGET tarvok_libretro)
  # Debian's frontends look for cores in /usr/lib/<multiarch>/libretro/ (RetroArch's
  # libretro_directory): the package puts the core there (debian_layout.cmake).
  set(CPACK_TARVOK_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n.\nThe libretro core tarvok_libretro.so plays the game in RetroArch and other\nlibretro frontends.")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS retroarch)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(TARVOK_PYTHON_BUILT)
  # The module is built for one interpreter version; NumPy is imported at run time.
  math(EXPR python_next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${python_next_minor}), python3-numpy")
  # Byte-compiled on installation and cleaned on removal, as Debian's Python
  # packages are, so that nothing the interpreter writes stays behind.
  configure_file(${TARVOK_PACKAGING_DIR}/postinst.in ${CMAKE_BINARY_DIR}/packaging/postinst @ONLY)
  configure_file(${TARVOK_PACKAGING_DIR}/prerm.in ${CMAKE_BINARY_DIR}/packaging/prerm @ONLY)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst ${CMAKE_BINARY_DIR}/packaging/prerm)
endif()
# In the package the program is /usr/games/tarvok (Debian's place for games;
# section games asks for it) and the manual page is gzipped.
set(CPACK_PRE_BUILD_SCRIPTS ${TARVOK_PACKAGING_DIR}/debian_layout.cmake)
include(CPack)
