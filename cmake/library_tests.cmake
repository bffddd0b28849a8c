# The library as its users meet it: the headers from C and C++, the shared
# library's exports and dependencies, and the examples built against an
# installed copy.  Not in sanitizer builds, whose libraries carry the
# sanitizer runtimes.
if(NOT STATPROBE_SANITIZE)
  add_test(NAME Library.HeadersCompileAsC99AndCxx20
    COMMAND ${CMAKE_COMMAND} -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
            -DINCLUDE=${PROJECT_SOURCE_DIR}/include -DMAP=${statprobe_version_script}
            -DWORK=${PROJECT_BINARY_DIR}/header_check
            -P ${PROJECT_SOURCE_DIR}/cmake/check_headers.cmake)
  add_test(NAME Library.ExportsThePublicCallsAlone
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/check_exports.sh ${statprobe_version_script}
            $<TARGET_FILE:libstatprobe_shared> $<TARGET_FILE:libstatprobe_static>)
  # The examples are built as this build is: same compilers, same flags
  # (-m32 in the i386 build), same pkg-config search path.
  add_test(NAME Library.ExamplesBuildAgainstTheInstalledFiles
    COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} CXX=${CMAKE_CXX_COMPILER}
            "CFLAGS=${CMAKE_C_FLAGS}" "CXXFLAGS=${CMAKE_CXX_FLAGS}"
            "LDFLAGS=${CMAKE_EXE_LINKER_FLAGS}" "PKG_CONFIG_LIBDIR=$ENV{PKG_CONFIG_LIBDIR}"
            "EXAMPLES_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
            bash ${PROJECT_SOURCE_DIR}/examples/installed_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(Library.ExamplesBuildAgainstTheInstalledFiles PROPERTIES TIMEOUT 300)
  add_test(NAME Library.PkgConfigFileFollowsAMovedInstallation
    COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR} -DWORK=${PROJECT_BINARY_DIR}/pc_check
            -DPKG_CONFIG=${PKG_CONFIG_EXECUTABLE}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_pc_relocation.cmake)
endif()
file(GLOB manual_pages ${PROJECT_SOURCE_DIR}/man/*.[0-9])
add_test(NAME Library.ManualPagesRenderWithoutWarnings
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/check_manpages.sh ${manual_pages})
