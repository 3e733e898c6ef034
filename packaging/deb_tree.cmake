# Run by cpack on the staged tree of the Debian package, before it is
# packed: manual pages are compressed there, as Debian's policy wants, while
# a plain `cmake --install` keeps them as they are.
set(man1 "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man1")
file(GLOB pages "${man1}/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
# artpull.exe is artpull under the name tolvera starts; man finds it so too.
if(EXISTS "${man1}/artpull.1.gz")
  file(CREATE_LINK artpull.1.gz "${man1}/artpull.exe.1.gz" SYMBOLIC)
endif()
