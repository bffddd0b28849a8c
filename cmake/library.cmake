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

# statprobe.pc finds its prefix from where it lies (pkg-config's
# ${pcfiledir}), so the installed tree may be moved or staged: cmake
# --install --prefix, DESTDIR and the packages' /usr all give the right
# directories.  A directory configured as an absolute path is written as it
# is.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${pc_dir}")
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  set(pc_root "/")
  cmake_path(RELATIVE_PATH pc_root BASE_DIRECTORY "/${pc_dir}" OUTPUT_VARIABLE pc_up)
  set(pc_prefix "\${pcfiledir}/${pc_up}")
endif()
foreach(dir libdir includedir)
  string(TOUPPER "CMAKE_INSTALL_${dir}" install_dir)
  if(IS_ABSOLUTE "${${install_dir}}")
    set(pc_${dir} "${${install_dir}}")
  else()
    set(pc_${dir} "\${prefix}/${${install_dir}}")
  endif()
endforeach()
configure_file(cmake/statprobe.pc.in pkgconfig/statprobe.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/statprobe.pc DESTINATION ${pc_dir}
  COMPONENT development)
