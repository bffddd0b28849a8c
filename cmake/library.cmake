# What the library's users install beside libstatprobe.a and
# libstatprobe.so.0 (src/CMakeLists.txt): a CMake package and a pkg-config
# file.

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
