# Installation and packages. `cmake --install` lays out the program, its manual page, the
# bash completion and the documents under GNU directory names; `cpack` makes a Debian
# package on Linux and a zip of tagmend.exe with its texts on Windows. The sandbox and the
# tests are not installed.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TAGMEND_PACKAGE_MAINTAINER "tagmend maintainers <maintainers@tagmend.example>"
    CACHE STRING "Maintainer named in the packages: a name and an address")

set(CPACK_PACKAGE_NAME tagmend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${TAGMEND_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${TAGMEND_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line client of a hosted PDF accessibility-remediation service")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # One folder: the program, the guide for Windows users and the licence, the texts with the
  # line ends of Windows. The guide names the version, and begins with a UTF-8 byte order mark:
  # Notepad before Windows 10 1903 reads a text without one in the system's code page.
  string(ASCII 239 187 191 utf8_bom)
  foreach(pair doc/README-windows.txt:README.txt LICENSE:LICENSE.txt)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 source)
    list(GET pair 1 target)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${source} text)
    if(target STREQUAL "README.txt")
      string(CONFIGURE "${text}" text @ONLY)
      set(text "${utf8_bom}${text}")
    endif()
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/package/${target} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  install(TARGETS tagmend RUNTIME DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/README.txt
                ${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tagmend-${PROJECT_VERSION}-windows-x86_64)
  # The zip unpacks into the one folder tagmend-VERSION-windows-x86_64.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # A signed program, when packaging has one, takes the place of the staged one.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/windows/pre-build.cmake)
else()
  install(TARGETS tagmend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/tagmend.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES completion/tagmend.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tagmend)
  # The user's README (install, key, first fix, assistants), not the repository's.
  install(FILES doc/README.user.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAGMEND_PACKAGE_MAINTAINER}")
  # CPack puts the summary above this text.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "tagmend uploads a local PDF to an organization's account at a hosted
accessibility-remediation service, waits for the durable job to end and writes
the accepted PDF, or a clearly labelled review artifact, beside the input. It
also submits without waiting, reads, retries and downloads jobs, reports the
organization's document credits and fixes every PDF of a directory. Every
command prints one JSON document; the API key is never shown.

The same operations are offered to AI assistants as @TOOL_COUNT@ tools by a Model
Context Protocol server on standard input and output (tagmend mcp-serve).")
  # The number of tools is asked of the program at packaging time.
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/description.cmake)
  set(CPACK_TAGMEND_PROGRAM ${CMAKE_BINARY_DIR}/tagmend)
  # dpkg-shlibdeps derives the libraries the program links. libcurl is loaded when the first
  # request goes out and libcrypto with the first digest, which it cannot see: they are named
  # here, libcurl in either build the program loads (platform/curl_api.h), libcrypto by the
  # package of libcrypto.so.3 (platform/crypto_api.h), SQLite with the first ledger opened
  # (platform/sqlite_api.h), qpdf with the first PDF read (platform/qpdf_api.h), and libcsv and
  # libxml2 with the first report written (platform/csv_api.h, platform/xml_api.h), each from
  # the version that Debian's symbols file gives for the functions the program takes.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libcurl4 (>= 7.85.0) | libcurl3-gnutls (>= 7.85.0), libssl3 (>= 3.0.0), libsqlite3-0 (>= 3.31.0), libqpdf29 (>= 11.3.0), libcsv3 (>= 3.0.3), libxml2 (>= 2.7.4)")
  # The completion file is read by bash-completion's loader.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
  # libpq, PostgreSQL's client library, keeps a team ledger and is loaded only when one is
  # configured (platform/pq_api.h): a run that keeps its ledger on the machine needs none.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libpq5 (>= 13)")
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  # The Debian layout of the documents: compressed manual page and changelog, and the
  # copyright file in place of the licence text.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/pre-build.cmake)
  set(CPACK_TAGMEND_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
  set(CPACK_TAGMEND_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_TAGMEND_MANDIR ${CMAKE_INSTALL_MANDIR})
  set(CPACK_TAGMEND_COPYRIGHT "2026 ${CPACK_PACKAGE_VENDOR}")
endif()

include(CPack)

# The manual page and the bash completion agree with the program's help and usage texts.
if(TAGMEND_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME man_page
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/doc/man_page_test.sh $<TARGET_FILE:tagmend>
                   ${CMAKE_CURRENT_SOURCE_DIR}/doc/tagmend.1
                   ${CMAKE_CURRENT_SOURCE_DIR}/completion/tagmend.bash)
endif()
