# What an installation holds besides the programs and their manual pages
# (installed beside each program's target), and the Debian package of it:
#   cmake --build build && (cd build && cpack -G DEB)
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/examples/tolvera.service
                ${PROJECT_SOURCE_DIR}/examples/tolvera.timer
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  # The licence in the form Debian reads it (each line indented, an empty
  # line written as "."), for the package and a plain installation alike.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(STRIP "${licence}" licence)
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence "${licence}")
  file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: 2026 the tolvera maintainers
License: Expat
 ${licence}
")
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The changelog names the version it was written for: the two must agree.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog top LIMIT_COUNT 1)
  if(NOT top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog begins with \"${top}\", not version ${PROJECT_VERSION}")
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${PROJECT_SOURCE_DIR}/packaging/changelog
            ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME tolvera)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "news drivers that batch fetched articles for rnews, their fetcher and poster")
set(CPACK_PACKAGE_CONTACT "tolvera maintainers <maintainers@users.noreply.c-seed-7d8fe928.example>")
if(WIN32)
  # A ZIP of one folder, tolvera-VERSION-win64, to unpack anywhere and put
  # on PATH: cpack -G ZIP.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  # The programs were stripped as they were linked (a Release build).
  include(CPack)
  return()
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_PACKAGE_DESCRIPTION "tolvera and tolvera2 run a news fetcher for every group of a group
list, keep the group line it leaves for the next run and append every
article it fetched to news.dmp in rnews batch format. artpull is the NNTP
fetcher they run (installed as artpull.exe too, the name tolvera starts);
artpost sends the articles written offline, each exactly once.")
# The libraries' packages (the C and C++ runtimes) as dpkg-shlibdeps finds
# them for the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# artpull and artpost load libssl only when they make a TLS connection, so
# it is no library dpkg-shlibdeps sees: its package is the one that holds
# the library they were built against.
if(OPENSSL_SSL_LIBRARY)
  get_filename_component(libssl "${OPENSSL_SSL_LIBRARY}" REALPATH)
  execute_process(COMMAND dpkg-query -S "${libssl}" OUTPUT_VARIABLE owner
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND owner MATCHES "^([^:,]+)")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  else()
    message(WARNING "no package holds ${libssl}: a Debian package would not depend on it")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS inn2)
# Programs stripped and manual pages compressed, as Debian's policy wants.
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb_tree.cmake)
include(CPack)
