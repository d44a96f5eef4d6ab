# What `cpack -G DEB` (or the `package` target) puts in the Debian package: the program, its
# desktop entry, icons in the hicolor theme, AppStream metainfo and a man page. The package's
# dependencies are computed from the shared libraries the program links (dpkg-shlibdeps).
include(GNUInstallDirs)

set(BRINDLEX_RELEASE_DATE "2026-12-17" CACHE STRING "Date of this version, for the metainfo and the man page")
set(BRINDLEX_PACKAGE_MAINTAINER "Brindlex developers <maintainers@brindlex.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(brindlex_app_id org.brindlex.Brindlex)
# The package's Depends are the libraries of the release it was built on, so its version and file
# name say which release that is: brindlex_0.1.0~deb13_amd64.deb.
cmake_host_system_information(RESULT brindlex_distro QUERY DISTRIB_ID DISTRIB_VERSION_ID)
list(GET brindlex_distro 0 brindlex_distro_id)
list(GET brindlex_distro 1 brindlex_distro_version)
set(brindlex_release_tag "")
if(brindlex_distro_version AND brindlex_distro_id STREQUAL "debian")
  set(brindlex_release_tag "deb${brindlex_distro_version}")
elseif(brindlex_distro_version AND brindlex_distro_id STREQUAL "ubuntu")
  set(brindlex_release_tag "ubuntu${brindlex_distro_version}")
endif()
set(BRINDLEX_PACKAGE_RELEASE "${brindlex_release_tag}" CACHE STRING
    "Release the Debian package is built for, in its version after a ~ (empty: none)")

configure_file(${PROJECT_SOURCE_DIR}/dist/${brindlex_app_id}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/dist/${brindlex_app_id}.metainfo.xml @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/dist/brindlex.1.in ${PROJECT_BINARY_DIR}/dist/brindlex.1 @ONLY)
# Debian keeps man pages compressed; -n leaves the time stamp out so the bytes depend on the text only.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/dist/brindlex.1.gz
  COMMAND sh -c "gzip -9nc brindlex.1 > brindlex.1.gz"
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/dist
  DEPENDS ${PROJECT_BINARY_DIR}/dist/brindlex.1
  VERBATIM)
add_custom_target(brindlex_man ALL DEPENDS ${PROJECT_BINARY_DIR}/dist/brindlex.1.gz)

install(TARGETS brindlex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/dist/${brindlex_app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_BINARY_DIR}/dist/${brindlex_app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${brindlex_app_id}.png)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/dist/brindlex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(BRINDLEX_PACKAGE_RELEASE)
  set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}~${BRINDLEX_PACKAGE_RELEASE}")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bioinformatics pipelines for AI assistants, over MCP")
set(CPACK_PACKAGE_DESCRIPTION
    "Brindlex lets AI coding assistants create, run, inspect and share containerised bioinformatics\n"
    "pipelines (Snakemake workflows in Docker images) on a remote Linux machine reached over SSH.\n"
    "It is an MCP server for Claude Desktop, Claude Code, Cursor, Codex CLI and Gemini CLI, with a\n"
    "desktop window to set up the analysis machine.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${BRINDLEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links open in the desktop's browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
