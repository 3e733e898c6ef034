# What an installation holds besides the programs and their manual pages
# (installed beside each program's target), and the Debian package of it:
#   cmake --build build && (cd build && cpack -G DEB)
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME tolvera)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "tolvera maintainers <maintainers@users.noreply.c-seed-7d8fe928.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_PACKAGE_DESCRIPTION "tolvera and tolvera2 run a news fetcher for every group of a group
list, keep the group line it leaves for the next run and append every
article it fetched to news.dmp in rnews batch format. artpull is the NNTP
fetcher they run (installed as artpull.exe too, the name tolvera starts).")
# The libraries' packages (libssl and the C and C++ runtimes) as
# dpkg-shlibdeps finds them for the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS inn2)
include(CPack)
