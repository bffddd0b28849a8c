# The manual pages and the documentation, installed plain; whoever packages
# them compresses them as their system wants (debhelper does for the Debian
# packages).
#
# Components, as Debian splits a library: "program" (the statprobe
# program), "exporter" (statprobe-exporter), "library" (the shared library) and "development" (what building
# against it needs).
install(FILES man/statprobe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES man/statprobe-exporter.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT exporter)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# Section 3: one page per module, and a link to it under every other name
# its NAME line gives ("fetch_line_timed, fetch_line_timed_grow \- ...").
file(GLOB section3_pages ${PROJECT_SOURCE_DIR}/man/*.3)
set(man_links ${CMAKE_CURRENT_BINARY_DIR}/man_links)
file(MAKE_DIRECTORY ${man_links})
foreach(page_path IN LISTS section3_pages)
  get_filename_component(page ${page_path} NAME_WE)
  install(FILES ${page_path} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  file(STRINGS ${page_path} name_line REGEX "^[a-z_, ]+ \\\\- ")
  string(REGEX REPLACE " \\\\- .*" "" names "${name_line}")
  string(REPLACE "," ";" names "${names}")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    if(NOT name STREQUAL page)
      file(CREATE_LINK ${page}.3 ${man_links}/${name}.3 SYMBOLIC)
      install(FILES ${man_links}/${name}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
              COMPONENT development)
    endif()
  endforeach()
endforeach()
