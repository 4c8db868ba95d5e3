# What is installed and how it is packed: on Linux the daemon, its map-table
# tool and a systemd unit under GNUInstallDirs (cmake --install, cpack -G DEB);
# on Windows the release zip that players unpack anywhere (the package target).
include(GNUInstallDirs)

# The numbers of support/version.h. The version text ("0.5β") is not fit for a
# file or package name; the numbers are.
file(STRINGS ${CMAKE_SOURCE_DIR}/support/version.h KESTRO_VERSION_LINES
     REGEX "^#define KESTRO_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(line IN LISTS KESTRO_VERSION_LINES)
  string(REGEX MATCH "^#define KESTRO_VERSION_([A-Z]+) ([0-9]+)$" _ "${line}")
  set(KESTRO_VERSION_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
if(NOT DEFINED KESTRO_VERSION_MAJOR OR NOT DEFINED KESTRO_VERSION_MINOR OR
   NOT DEFINED KESTRO_VERSION_PATCH)
  message(FATAL_ERROR "support/version.h holds no MAJOR, MINOR and PATCH numbers")
endif()
set(KESTRO_VERSION ${KESTRO_VERSION_MAJOR}.${KESTRO_VERSION_MINOR}.${KESTRO_VERSION_PATCH})

set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VENDOR "KESTRO developers")
set(CPACK_PACKAGE_VERSION ${KESTRO_VERSION})
set(CPACK_PACKAGE_VERSION_MAJOR ${KESTRO_VERSION_MAJOR})
set(CPACK_PACKAGE_VERSION_MINOR ${KESTRO_VERSION_MINOR})
set(CPACK_PACKAGE_VERSION_PATCH ${KESTRO_VERSION_PATCH})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Relay for the RO-GPS, RagPos and AcoNavi position-reporting tools")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  # The zip holds one folder, kestro-<version>-win64, with the program, the
  # guide, the licence and the screenshots the guide refers to.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kestro-${KESTRO_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(TARGETS kestro RUNTIME DESTINATION .)
  # Notepad reads UTF-8 correctly whatever the system's code page when the file
  # starts with a byte order mark; Notepad before Windows 10 shows LF-only text
  # as one line. The sources keep plain UTF-8 with LF.
  string(ASCII 239 187 191 KESTRO_BYTE_ORDER_MARK)
  foreach(pair "packaging/windows/readme.txt;readme.txt" "LICENSE;LICENSE.txt")
    list(GET pair 0 source)
    list(GET pair 1 target)
    file(READ ${CMAKE_SOURCE_DIR}/${source} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${CMAKE_BINARY_DIR}/release/${target} "${KESTRO_BYTE_ORDER_MARK}${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${source})
    install(FILES ${CMAKE_BINARY_DIR}/release/${target} DESTINATION .)
  endforeach()
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/screenshots DESTINATION .
          FILES_MATCHING PATTERN "*.png")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_FILE_NAME kestro_${KESTRO_VERSION}_amd64)
  set(KESTRO_PACKAGE_MAINTAINER "KESTRO developers <kestro@example.org>" CACHE STRING
      "The Debian package's maintainer, a name and an address")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRO_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/linux/deb/postinst
      ${CMAKE_SOURCE_DIR}/packaging/linux/deb/prerm ${CMAKE_SOURCE_DIR}/packaging/linux/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The relay runs headless, one instance per settings file; the systemd\n template unit kestro@.service runs one per party.")
  # The unit names the installed program, so it is written at install time,
  # when the prefix is known: a package build installs with its real prefix
  # under a staging root (see packaging/cpack-options.cmake).
  set(KESTRO_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
      "Where the systemd unit goes, relative to the install prefix")
  install(TARGETS kestro kestro-mapinvert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(CODE "
    set(KESTRO_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestro\")
    set(KESTRO_INSTALLED_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/linux/kestro@.service.in\"
                   \"${CMAKE_BINARY_DIR}/release/kestro@.service\" @ONLY)")
  install(FILES ${CMAKE_BINARY_DIR}/release/kestro@.service
          DESTINATION ${KESTRO_SYSTEMD_UNIT_DIR})
  # The licence is in the copyright file, word for word.
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/settings.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/kestro.ini.example
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME kestro.ini)

  # The changelog, the copyright file and the manual pages, compressed as a
  # Debian package holds them.
  include(${CMAKE_SOURCE_DIR}/cmake/host-docs.cmake)
  set(release ${CMAKE_BINARY_DIR}/release)
  kestro_write_changelog(${CMAKE_SOURCE_DIR}/CHANGELOG.md ${release}/changelog kestro
                         "${KESTRO_PACKAGE_MAINTAINER}" KESTRO_CHANGELOG_VERSION
                         KESTRO_MANUAL_DATE)
  if(NOT KESTRO_CHANGELOG_VERSION STREQUAL KESTRO_VERSION)
    message(FATAL_ERROR "CHANGELOG.md's newest version is ${KESTRO_CHANGELOG_VERSION}, "
                        "support/version.h says ${KESTRO_VERSION}")
  endif()
  kestro_gzip(${release}/changelog ${release}/changelog.gz)
  kestro_write_copyright(${CMAKE_SOURCE_DIR}/LICENSE ${release}/copyright KESTRO)
  kestro_write_settings_manual(${CMAKE_SOURCE_DIR}/docs/settings.md ${release}/kestro.ini.5
                               ${KESTRO_VERSION} ${KESTRO_MANUAL_DATE})
  foreach(page kestro.1 kestro-mapinvert.1)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/man/${page} ${release}/${page} @ONLY)
  endforeach()
  foreach(page kestro.1 kestro-mapinvert.1 kestro.ini.5)
    string(REGEX MATCH "[0-9]$" section ${page})
    kestro_gzip(${release}/${page} ${release}/${page}.gz)
    install(FILES ${release}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  install(FILES ${release}/changelog.gz ${release}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack-options.cmake)
endif()

include(CPack)
