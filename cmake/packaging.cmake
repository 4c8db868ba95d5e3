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
# Where the project lives: the player's guide names it as the place the zip
# comes from and problems are reported to, the package's README likewise.
set(KESTRO_PROJECT_URL "https://kestro.example.org/" CACHE STRING
    "The project's address: where releases are published and problems reported")

if(WIN32)
  # The application manifest inside kestro.exe carries the version numbers:
  # it is made here, and the resource script finds it in the build directory,
  # for the program and for the shell tests that link the same script.
  set(KESTRO_MANIFEST_DIR ${CMAKE_BINARY_DIR}/manifest)
  configure_file(${CMAKE_SOURCE_DIR}/shell/win/kestro.manifest.in
                 ${KESTRO_MANIFEST_DIR}/kestro.manifest @ONLY)
  set(KESTRO_RC_DIRECTORIES ${CMAKE_SOURCE_DIR})
  if(KESTRO_BUILD_TESTS)
    list(APPEND KESTRO_RC_DIRECTORIES ${CMAKE_SOURCE_DIR}/tests)
  endif()
  set_source_files_properties(${CMAKE_SOURCE_DIR}/shell/win/kestro.rc
    DIRECTORY ${KESTRO_RC_DIRECTORIES}
    PROPERTIES INCLUDE_DIRECTORIES ${KESTRO_MANIFEST_DIR}
               OBJECT_DEPENDS ${KESTRO_MANIFEST_DIR}/kestro.manifest)
  if(MSVC)
    # The resource script brings the manifest; the linker adds none of its own.
    target_link_options(kestro PRIVATE /MANIFEST:NO)
  endif()

  # The zip, kestro-<version>-win64.zip, holds one folder named KESTRO with no
  # version: a new release unpacked where the old one was replaces its files
  # and keeps kestro.ini and kestro.log, which the zip does not hold. Beside
  # the zip, its SHA-256 in kestro-<version>-win64.zip.sha256.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kestro-${KESTRO_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_CHECKSUM SHA256)
  set(KESTRO_ZIP_FOLDER KESTRO)
  install(TARGETS kestro RUNTIME DESTINATION ${KESTRO_ZIP_FOLDER})
  # The guide, the changelog and the licence, made from their sources at
  # build time (cmake/player_texts.cmake says how).
  set(KESTRO_RELEASE_TEXTS ${CMAKE_BINARY_DIR}/release/readme.txt
      ${CMAKE_BINARY_DIR}/release/CHANGES.txt ${CMAKE_BINARY_DIR}/release/LICENSE.txt)
  # Rewritten only when the setting changes, so the texts follow it.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/release/project-url.txt
       CONTENT "${KESTRO_PROJECT_URL}\n")
  add_custom_command(OUTPUT ${KESTRO_RELEASE_TEXTS}
    COMMAND ${CMAKE_COMMAND} -DKESTRO_SOURCE_DIR=${CMAKE_SOURCE_DIR}
            -DKESTRO_OUTPUT_DIR=${CMAKE_BINARY_DIR}/release
            -DKESTRO_PROJECT_URL=${KESTRO_PROJECT_URL}
            -P ${CMAKE_SOURCE_DIR}/cmake/player_texts.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/players-ja.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md
            ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/cmake/player_texts.cmake
            ${CMAKE_BINARY_DIR}/release/project-url.txt
    COMMENT "The release zip's texts"
    VERBATIM)
  add_custom_target(release_texts ALL DEPENDS ${KESTRO_RELEASE_TEXTS})
  install(FILES ${KESTRO_RELEASE_TEXTS} DESTINATION ${KESTRO_ZIP_FOLDER})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/screenshots DESTINATION ${KESTRO_ZIP_FOLDER}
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
  # The licence is in the copyright file, word for word. The README is the
  # package's own: the source tree's links to what a host does not get. The
  # unit's Documentation= names the host guide.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/README.md.in
                 ${CMAKE_BINARY_DIR}/release/README.md @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/release/README.md ${CMAKE_SOURCE_DIR}/docs/hosts.md
          ${CMAKE_SOURCE_DIR}/docs/settings.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
