# brindlex_pack(<target> <set> BASE <dir> FILES <file>... [GENERATED_BASE <dir> GENERATED <file>...])
# Like brindlex_embed, but each file is Brotli-compressed at build time and kept under the key
# "/" + its path relative to BASE (GENERATED_BASE for the files that the build makes);
# brindlex::embedded::<set>() returns the compressed bodies.
add_executable(brindlex_pack_assets ${CMAKE_CURRENT_LIST_DIR}/pack_assets.cpp)
target_link_libraries(brindlex_pack_assets PRIVATE PkgConfig::BROTLI)

function(brindlex_pack target set)
  cmake_parse_arguments(P "" "BASE;GENERATED_BASE" "FILES;GENERATED" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/packed_${set}.cpp)
  set(abs_files)
  foreach(f ${P_FILES})
    get_filename_component(a ${f} ABSOLUTE BASE_DIR ${P_BASE})
    list(APPEND abs_files ${a})
  endforeach()
  set(generated)
  foreach(f ${P_GENERATED})
    get_filename_component(a ${f} ABSOLUTE BASE_DIR ${P_GENERATED_BASE})
    list(APPEND generated ${a})
  endforeach()
  set(args ${abs_files})
  if(generated)
    list(APPEND args --base ${P_GENERATED_BASE} ${generated})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND brindlex_pack_assets ${set} ${P_BASE} ${out} ${args}
    DEPENDS brindlex_pack_assets ${abs_files} ${generated}
    COMMENT "Packing ${set}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
