# libssh2 for brindlex_core: the system's when it is 1.11 or later, otherwise the static 1.11.1
# that scripts/libssh2 builds from Debian 13's source package (fetched and built on the first
# configure, cached outside the build folder), so that RSA keys are signed with SHA-2 and hardened
# servers' algorithms are met. BRINDLEX_SYSTEM_LIBSSH2=ON takes the system's whatever its version
# (the old library, for side-by-side benchmarks). Defines the target brindlex::libssh2.
option(BRINDLEX_SYSTEM_LIBSSH2 "Link the system's libssh2 even when it is older than 1.11" OFF)
# The packages take the patched copy on every release: the system's 1.11.1 cannot take ed25519
# host certificates.
option(BRINDLEX_LIBSSH2_BUILT_IN "Link the patched static libssh2 even where the system's is 1.11 or later" OFF)
set(BRINDLEX_LIBSSH2_PREFIX "" CACHE PATH
    "Install prefix of a static libssh2 1.11+ to link (empty: found or built by scripts/libssh2)")

add_library(brindlex::libssh2 INTERFACE IMPORTED)
if(BRINDLEX_SYSTEM_LIBSSH2)
  pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
  target_link_libraries(brindlex::libssh2 INTERFACE PkgConfig::LIBSSH2)
  message(STATUS "libssh2: the system's ${LIBSSH2_VERSION}")
  return()
endif()

# A prefix the script gave (its stamp `.built` is there) is asked for again at each configure (at
# once when it is built), so a change of its patches reaches an existing build folder.
set(libssh2_patched OFF)
if(NOT BRINDLEX_LIBSSH2_PREFIX OR BRINDLEX_LIBSSH2_PREFIX STREQUAL BRINDLEX_LIBSSH2_BUILT
   OR EXISTS "${BRINDLEX_LIBSSH2_PREFIX}/.built")
  set(libssh2_force "")
  if(BRINDLEX_LIBSSH2_BUILT_IN)
    set(libssh2_force --force)
  else()
    pkg_check_modules(LIBSSH2 QUIET IMPORTED_TARGET libssh2>=1.11)
    if(LIBSSH2_FOUND)
      target_link_libraries(brindlex::libssh2 INTERFACE PkgConfig::LIBSSH2)
      message(STATUS "libssh2: the system's ${LIBSSH2_VERSION}")
      return()
    endif()
  endif()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/libssh2 ${libssh2_force}
                  OUTPUT_VARIABLE libssh2_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE libssh2_rc)
  if(NOT libssh2_rc EQUAL 0 OR NOT libssh2_prefix)
    message(FATAL_ERROR "libssh2 1.11 or later is needed and scripts/libssh2 could not build it")
  endif()
  set(BRINDLEX_LIBSSH2_PREFIX "${libssh2_prefix}" CACHE PATH
      "Install prefix of a static libssh2 1.11+ to link (empty: found or built by scripts/libssh2)" FORCE)
  set(BRINDLEX_LIBSSH2_BUILT "${libssh2_prefix}" CACHE INTERNAL "the prefix scripts/libssh2 gave")
  set(libssh2_patched ON)
  file(GLOB libssh2_patches ${PROJECT_SOURCE_DIR}/scripts/libssh2-patches/*.patch)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/libssh2 ${libssh2_patches})
endif()

set(libssh2_archive ${BRINDLEX_LIBSSH2_PREFIX}/lib/libssh2.a)
if(NOT EXISTS ${libssh2_archive})
  message(FATAL_ERROR "${libssh2_archive} does not exist")
endif()
target_include_directories(brindlex::libssh2 SYSTEM INTERFACE ${BRINDLEX_LIBSSH2_PREFIX}/include)
target_link_libraries(brindlex::libssh2 INTERFACE ${libssh2_archive} OpenSSL::Crypto)
# Our own build takes ed25519 host certificates (scripts/libssh2-patches).
if(libssh2_patched)
  target_compile_definitions(brindlex::libssh2 INTERFACE BRINDLEX_LIBSSH2_HOST_CERTS=1)
endif()
# Debian's libcurl loads the system's libssh2 for its own SFTP support: kept out of the dynamic
# symbol table, this copy neither takes those calls nor mixes with that library.
target_link_options(brindlex::libssh2 INTERFACE "LINKER:--exclude-libs,libssh2.a")
message(STATUS "libssh2: static, ${libssh2_archive}")
