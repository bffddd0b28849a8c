# Installed documentation and the Debian package (cpack -G DEB).
#
# Debian wants manual pages and larger documents compressed with gzip -9n
# (no name, no time stamp, so the bytes repeat from build to build). The
# source tree keeps the plain files, so `man -l man/statprobe.1` still works;
# the build makes the compressed copies and both `cmake --install` and the
# package take those.

# Compresses SOURCE into ${CMAKE_CURRENT_BINARY_DIR}/NAME.gz as part of the
# default build, and sets VAR to the compressed file's path.
function(statprobe_gzip_for_install var source name)
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  set(plain ${CMAKE_CURRENT_BINARY_DIR}/gz/${name})
  add_custom_command(
    OUTPUT ${plain}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${GZIP_EXECUTABLE} -9nf ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "gzip_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${plain}.gz)
  set(${var} ${plain}.gz PARENT_SCOPE)
endfunction()

# Three parts, as Debian splits a library: the program (component
# "program", package statprobe), the shared library ("library",
# libstatprobe0), and what building against it needs ("development",
# libstatprobe-dev).
statprobe_gzip_for_install(manpage_gz ${PROJECT_SOURCE_DIR}/man/statprobe.1
                           statprobe.1)
statprobe_gzip_for_install(readme_gz ${PROJECT_SOURCE_DIR}/README.md README.md)
install(FILES ${manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES ${readme_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# Section 3, one page per call; a second call on a page is a link to it.
foreach(page fetch_line_timed make_inet_address query_line_status spawn_pipe)
  statprobe_gzip_for_install(page_gz ${PROJECT_SOURCE_DIR}/man/${page}.3 ${page}.3)
  install(FILES ${page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/gz)
foreach(link fetch_line_timed_grow:fetch_line_timed spawn_pipe_as:spawn_pipe)
  string(REPLACE ":" ";" link ${link})
  list(GET link 0 name)
  list(GET link 1 page)
  file(CREATE_LINK ${page}.3.gz ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.3.gz SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.3.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()

# Every Debian package carries its copyright notice, uncompressed, and its
# changelog beside its documentation. The project has not chosen a licence
# yet, so the notice says exactly that rather than guessing one.
set(copyright_file ${CMAKE_CURRENT_BINARY_DIR}/copyright)
file(WRITE ${copyright_file}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: statprobe
Upstream-Contact: statprobe developers <statprobe-dev@statprobe.invalid>

Files: *
Copyright: 2026 statprobe developers
License: none
 No licence has been granted yet: all rights are reserved by the
 statprobe developers.
")
statprobe_gzip_for_install(changelog_gz ${PROJECT_SOURCE_DIR}/cmake/changelog changelog)
foreach(part program:statprobe library:libstatprobe0 development:libstatprobe-dev)
  string(REPLACE ":" ";" part ${part})
  list(GET part 0 component)
  list(GET part 1 package)
  install(FILES ${copyright_file} ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME statprobe)
set(CPACK_PACKAGE_VENDOR "statprobe developers")
set(CPACK_PACKAGE_CONTACT "statprobe developers <statprobe-dev@statprobe.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME statprobe)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
"ask a line-status server whether its line is up
statprobe HOST PORT connects to a line-status server over TCP, asks whether
the line that the server watches is up, and if it is, prints the name that
the server gives for it. The exit status says up (0) or anything else (1),
so scripts and monitoring systems can run it unattended; every line from the
server must arrive within 15 seconds.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libstatprobe0)
# The loader's cache is rebuilt through libc's ldconfig trigger, as Debian
# wants, not by calls in maintainer scripts (CPack's are taken out again
# after the build: see cmake/deb/drop_ldconfig_scripts.cmake).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/drop_ldconfig_scripts.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
"timed line input, IPv4 addresses and a pipe launcher for C
libstatprobe reads one line from a stdio stream within a time limit, into a
fixed buffer or a growing one; fills an IPv4 socket address from a host
text; asks a line-status server whether its line is up; and runs a program
without a shell on one end of a pipe, optionally as another user.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libstatprobe-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libstatprobe0 (= ${PROJECT_VERSION}), libglib2.0-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"timed line input, IPv4 addresses and a pipe launcher for C (development)
libstatprobe reads one line from a stdio stream within a time limit, into a
fixed buffer or a growing one; fills an IPv4 socket address from a host
text; asks a line-status server whether its line is up; and runs a program
without a shell on one end of a pipe, optionally as another user.
.
This package holds the headers, the static library, the pkg-config file,
the CMake package and the manual pages for C and C++ programs.")

# The dependencies come from the binaries themselves: dpkg-shlibdeps reads
# the shared libraries each needs.  The library's package says which of its
# versions a program built against this one needs (shlibs).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Without dpkg-shlibdeps CPack would quietly build packages with no
# dependencies at all, and a statically linked program would never get the
# C library's security updates: stop instead.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(STATPROBE_LINK ${STATPROBE_LINK})\n" [[
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(STATPROBE_SHLIBDEPS dpkg-shlibdeps)
  if(NOT STATPROBE_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps (Debian package dpkg-dev) is needed "
                        "to compute the package's dependencies")
  endif()
  if(STATPROBE_LINK STREQUAL "static")
    message(FATAL_ERROR "the Debian packages need statprobe linked against the "
                        "shared C library: configure with -DSTATPROBE_LINK=static-glib "
                        "(see README, \"Debian packages\")")
  endif()
endif()
]])

include(CPack)
