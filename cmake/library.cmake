# libstatprobe: the public calls of the three modules as one installed C
# library, shared (libstatprobe.so.0) and static (libstatprobe.a), with its
# headers, a pkg-config file and a CMake package.
#
# statprobe itself links the modules, not this.  The library's objects are
# compiled apart, position-independent and without C++ exceptions or
# run-time type information, so that nothing in them refers to the C++
# runtime: a C program links either library with the C compiler, and loading
# the shared one loads no libstdc++.  The shared one is linked as C, so a
# stray reference would fail its link (--no-undefined).

set(statprobe_public_headers
  src/lineio/line_input.h src/client/inet_address.h
  src/client/status_query.h src/spawn/spawn_pipe.h)

# The headers as they are installed, <statprobe/NAME.h>, for users of the
# build tree too.
foreach(header IN LISTS statprobe_public_headers)
  get_filename_component(name ${header} NAME)
  configure_file(${header} ${PROJECT_BINARY_DIR}/include/statprobe/${name} COPYONLY)
endforeach()

# GLib as the library's users see it: the installed CMake package makes the
# same imported target.
pkg_check_modules(STATPROBE_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(statprobe_objects OBJECT
  src/lineio/line_input.cpp src/client/inet_address.cpp
  src/client/status_answer.cpp src/client/status_query.cpp
  src/spawn/spawn_pipe.cpp)
set_target_properties(statprobe_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(statprobe_objects PRIVATE -fno-exceptions -fno-rtti)
target_include_directories(statprobe_objects PRIVATE
  src/lineio src/client src/spawn)
target_link_libraries(statprobe_objects PRIVATE PkgConfig::STATPROBE_GLIB)

add_library(libstatprobe_shared SHARED $<TARGET_OBJECTS:statprobe_objects>)
set(version_script ${PROJECT_SOURCE_DIR}/cmake/libstatprobe.map)
set_target_properties(libstatprobe_shared PROPERTIES
  OUTPUT_NAME statprobe EXPORT_NAME statprobe
  VERSION ${PROJECT_VERSION} SOVERSION 0
  LINKER_LANGUAGE C LINK_DEPENDS ${version_script})
target_link_options(libstatprobe_shared PRIVATE
  LINKER:--version-script=${version_script} LINKER:--as-needed)
if(NOT STATPROBE_SANITIZE)
  # Under the sanitizers the program brings their runtimes, not the library.
  target_link_options(libstatprobe_shared PRIVATE LINKER:--no-undefined)
endif()

add_library(libstatprobe_static STATIC $<TARGET_OBJECTS:statprobe_objects>)
set_target_properties(libstatprobe_static PROPERTIES
  OUTPUT_NAME statprobe EXPORT_NAME statprobe_static)

foreach(library libstatprobe_shared libstatprobe_static)
  target_include_directories(${library} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${library} PUBLIC PkgConfig::STATPROBE_GLIB)
endforeach()

# Installed in two parts, as Debian splits a library: the shared library
# (library), and what building against it needs (development).
install(TARGETS libstatprobe_shared EXPORT statprobe-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS libstatprobe_static EXPORT statprobe-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${statprobe_public_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/statprobe COMPONENT development)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/statprobe)
install(EXPORT statprobe-targets NAMESPACE statprobe:: FILE statprobeTargets.cmake
  DESTINATION ${cmake_dir} COMPONENT development)
include(CMakePackageConfigHelpers)
configure_file(cmake/statprobeConfig.cmake.in statprobeConfig.cmake COPYONLY)
write_basic_package_version_file(statprobeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/statprobeConfig.cmake
  ${PROJECT_BINARY_DIR}/statprobeConfigVersion.cmake
  DESTINATION ${cmake_dir} COMPONENT development)

set(pc_file ${PROJECT_BINARY_DIR}/pkgconfig/statprobe.pc)
install(CODE "
  set(pc_source \"${PROJECT_SOURCE_DIR}/cmake/statprobe.pc.in\")
  set(pc_output \"${pc_file}\")
  set(pc_version \"${PROJECT_VERSION}\")
  set(pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/write_pc.cmake\")
  " COMPONENT development)
install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
