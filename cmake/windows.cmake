# The Windows build's programs: each carries the application manifest of
# packaging/windows (as resource 1 of type RT_MANIFEST, where the loader
# looks for it), the test builds of them too, so that what is tested is what
# is shipped.
set(_tolvera_manifest_rc ${PROJECT_BINARY_DIR}/programs_manifest.rc)
file(WRITE ${_tolvera_manifest_rc}
  "1 24 \"${PROJECT_SOURCE_DIR}/packaging/windows/programs.manifest\"\n")
set_source_files_properties(${_tolvera_manifest_rc} PROPERTIES
  OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/programs.manifest)
foreach(program tolvera tolvera_faulty tolvera2 tolvera2_faulty artpull artpull_faulty artpost)
  if(TARGET ${program})
    target_sources(${program} PRIVATE ${_tolvera_manifest_rc})
  endif()
endforeach()

# What the Windows package holds, all in one folder: the programs, the
# README and licence, and the manual pages set as text (by mandoc, or else
# groff), every text with CR LF line ends.
find_program(TOLVERA_MAN_FORMATTER NAMES mandoc groff)
if(NOT TOLVERA_MAN_FORMATTER)
  message(FATAL_ERROR "The Windows package needs mandoc or groff to set the manual pages as text")
endif()
set(_tolvera_texts)
macro(tolvera_text in out formatter)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${PROJECT_BINARY_DIR}/doc/${out} -DMAN=${formatter}
            -P ${PROJECT_SOURCE_DIR}/cmake/text_page.cmake
    DEPENDS ${in} ${PROJECT_SOURCE_DIR}/cmake/text_page.cmake VERBATIM)
  list(APPEND _tolvera_texts ${PROJECT_BINARY_DIR}/doc/${out})
endmacro()
tolvera_text(${PROJECT_SOURCE_DIR}/README.md README.txt "")
tolvera_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt "")
foreach(page tolvera tolvera2 artpull artpost)
  tolvera_text(${PROJECT_SOURCE_DIR}/man/${page}.1 ${page}.txt ${TOLVERA_MAN_FORMATTER})
endforeach()
add_custom_target(windows_texts ALL DEPENDS ${_tolvera_texts})
install(FILES ${_tolvera_texts} DESTINATION .)
