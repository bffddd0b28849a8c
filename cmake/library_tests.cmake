# The library as its users meet it: the headers from C and C++, the shared
# library's exports and dependencies, and the examples built against an
# installed copy.  Not in sanitizer builds, whose libraries carry the
# sanitizer runtimes.
if(NOT STATPROBE_SANITIZE)
  add_test(NAME Library.HeadersCompileAsC99AndCxx20
    COMMAND ${CMAKE_COMMAND} -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
            -DINCLUDE=${PROJECT_BINARY_DIR}/include
            -DWORK=${PROJECT_BINARY_DIR}/header_check
            -P ${PROJECT_SOURCE_DIR}/cmake/check_headers.cmake)
  add_test(NAME Library.SharedExportsThePublicCallsAlone
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check_exports.sh
            $<TARGET_FILE:libstatprobe_shared>)
  add_test(NAME Library.ExamplesBuildAgainstTheInstalledFiles
    COMMAND bash ${PROJECT_SOURCE_DIR}/examples/installed_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(Library.ExamplesBuildAgainstTheInstalledFiles PROPERTIES TIMEOUT 300)
endif()
file(GLOB manual_pages ${PROJECT_SOURCE_DIR}/man/*.[0-9])
add_test(NAME Library.ManualPagesRenderWithoutWarnings
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check_manpages.sh ${manual_pages})
