# brindlex_embed(<target> <set> BASE <dir> FILES <file>...)
# Builds the files' bytes into <target>: brindlex::embedded::<set>() returns them as an
# EmbeddedSet (base/embedded.hpp), each under its path relative to BASE. The table is made again
# whenever one of the files changes, so the files stay real files in the tree.
function(brindlex_embed target set)
  cmake_parse_arguments(E "" "BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${set}.cpp)
  set(abs_files)
  foreach(f ${E_FILES})
    get_filename_component(a ${f} ABSOLUTE BASE_DIR ${E_BASE})
    list(APPEND abs_files ${a})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSET=${set} -DBASE=${E_BASE} -DOUT=${out} "-DFILES=${abs_files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding ${set}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
