# The maker's set-up script, dist/setup.sh, and the two places that must hold its SHA-256: the
# cloud start-up script, which also carries the script itself, and the setup page's set-up
# command. Both are made from the file at build time, so no build can pin another version.
set(BRINDLEX_SETUP_ENDPOINT "https://get.brindlex.org" CACHE STRING
    "Address where the release publishes dist/setup.sh as /setup.sh")
set(BRINDLEX_SETUP_SCRIPT ${PROJECT_SOURCE_DIR}/dist/setup.sh)
set(BRINDLEX_STARTUP_SCRIPT ${PROJECT_BINARY_DIR}/generated/cloud/startup.sh)
set(BRINDLEX_SETUP_PAGE_MODULE ${PROJECT_BINARY_DIR}/generated/frontend/setup_script.js)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated/cloud ${PROJECT_BINARY_DIR}/generated/frontend)
add_custom_command(OUTPUT ${BRINDLEX_STARTUP_SCRIPT} ${BRINDLEX_SETUP_PAGE_MODULE}
  COMMAND ${CMAKE_COMMAND} -DSETUP=${BRINDLEX_SETUP_SCRIPT} -DSTARTUP=${PROJECT_SOURCE_DIR}/src/cloud/startup.sh
          -DENDPOINT=${BRINDLEX_SETUP_ENDPOINT} -DSTARTUP_OUT=${BRINDLEX_STARTUP_SCRIPT}
          -DPAGE_OUT=${BRINDLEX_SETUP_PAGE_MODULE} -P ${PROJECT_SOURCE_DIR}/cmake/setup_script_generate.cmake
  DEPENDS ${BRINDLEX_SETUP_SCRIPT} ${PROJECT_SOURCE_DIR}/src/cloud/startup.sh
          ${PROJECT_SOURCE_DIR}/cmake/setup_script_generate.cmake
  COMMENT "Pinning the set-up script in the start-up script and the setup page"
  VERBATIM)
add_custom_target(brindlex_setup_script DEPENDS ${BRINDLEX_STARTUP_SCRIPT} ${BRINDLEX_SETUP_PAGE_MODULE})
