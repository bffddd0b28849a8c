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

statprobe_gzip_for_install(manpage_gz ${PROJECT_SOURCE_DIR}/man/statprobe.1
                           statprobe.1)
statprobe_gzip_for_install(readme_gz ${PROJECT_SOURCE_DIR}/README.md README.md)
install(FILES ${manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES ${readme_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Every Debian package carries its copyright notice, uncompressed, beside its
# documentation. The project has not chosen a licence yet, so the notice says
# exactly that rather than guessing one.
set(copyright_file ${CMAKE_CURRENT_BINARY_DIR}/copyright)
file(WRITE ${copyright_file}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: statprobe

Files: *
Copyright: statprobe developers
License: none
 No licence has been granted yet: all rights are reserved by the
 statprobe developers.
")
install(FILES ${copyright_file} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME statprobe)
set(CPACK_PACKAGE_VENDOR "statprobe developers")
set(CPACK_PACKAGE_CONTACT "statprobe developers <statprobe-dev@statprobe.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ask a line-status server whether its line is up")
set(CPACK_PACKAGE_DESCRIPTION
"statprobe HOST PORT connects to a line-status server over TCP, asks whether
the line that the server watches is up, and if it is, prints the name that
the server gives for it. The exit status says up (0) or anything else (1),
so scripts and monitoring systems can run it unattended; every line from the
server must arrive within 15 seconds.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies come from the binary itself: dpkg-shlibdeps reads the
# shared libraries it needs, so the static link gets none and a shared C
# library or GLib gets its package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without dpkg-shlibdeps CPack would quietly build a package with no
# dependencies at all; stop instead.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [[
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(STATPROBE_SHLIBDEPS dpkg-shlibdeps)
  if(NOT STATPROBE_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps (Debian package dpkg-dev) is needed "
                        "to compute the package's dependencies")
  endif()
endif()
]])

include(CPack)
