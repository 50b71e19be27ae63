# orvi_embed(target out.cpp files...): writes out.cpp holding each file (relative to the build directory)
# as a byte array, rebuilt when a file changes. The files are found at run time through orvi::page::embedded_file(name).
function(orvi_embed name out)
  set(inputs)
  foreach(f ${ARGN})
    list(APPEND inputs ${CMAKE_CURRENT_BINARY_DIR}/${f})
  endforeach()
  string(REPLACE ";" "$<SEMICOLON>" files "${ARGN}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DROOT=${CMAKE_CURRENT_BINARY_DIR} "-DFILES=${files}"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${inputs} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding the page files" VERBATIM)
endfunction()
