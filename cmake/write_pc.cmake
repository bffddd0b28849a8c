# Included by the install step: writes statprobe.pc for the prefix the files
# are installed under (cmake --install --prefix, or the package's /usr),
# which is not known when the build is configured.  Expects pc_source,
# pc_output, pc_version, pc_libdir and pc_includedir (relative to the prefix,
# or absolute).
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(dir libdir includedir)
  if(IS_ABSOLUTE "${pc_${dir}}")
    set(${dir} "${pc_${dir}}")
  else()
    set(${dir} "\${prefix}/${pc_${dir}}")
  endif()
endforeach()
set(PROJECT_VERSION ${pc_version})
configure_file(${pc_source} ${pc_output} @ONLY)
