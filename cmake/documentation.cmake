# The manual pages and the documentation, installed plain; whoever packages
# them compresses them as their system wants (debhelper does for the Debian
# packages).
#
# Components, as Debian splits a library: "program" (the statprobe
# program), "library" (the shared library) and "development" (what building
# against it needs).
install(FILES man/statprobe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# Section 3, one page per call; a second call on a page is a link to it.
foreach(page fetch_line_timed make_inet_address query_line_status spawn_pipe)
  install(FILES man/${page}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()
set(man_links ${CMAKE_CURRENT_BINARY_DIR}/man_links)
file(MAKE_DIRECTORY ${man_links})
foreach(link fetch_line_timed_grow:fetch_line_timed spawn_pipe_as:spawn_pipe)
  string(REPLACE ":" ";" link ${link})
  list(GET link 0 name)
  list(GET link 1 page)
  file(CREATE_LINK ${page}.3 ${man_links}/${name}.3 SYMBOLIC)
  install(FILES ${man_links}/${name}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()
