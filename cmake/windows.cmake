# The Windows build's programs: each carries the application manifest of
# packaging/windows (as resource 1 of type RT_MANIFEST, where the loader
# looks for it), the test builds of them too, so that what is tested is what
# is shipped.
set(_tolvera_manifest_rc ${PROJECT_BINARY_DIR}/programs_manifest.rc)
file(WRITE ${_tolvera_manifest_rc}
  "1 24 \"${PROJECT_SOURCE_DIR}/packaging/windows/programs.manifest\"\n")
set_source_files_properties(${_tolvera_manifest_rc} PROPERTIES
  OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/programs.manifest)
foreach(program tolvera tolvera_faulty tolvera2 tolvera2_faulty artpull artpull_faulty)
  if(TARGET ${program})
    target_sources(${program} PRIVATE ${_tolvera_manifest_rc})
  endif()
endforeach()
