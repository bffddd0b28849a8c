# cmake -P: installs the build staged under a scratch directory (DESTDIR,
# as a package build does), moves the staged tree, and asks pkg-config for
# statprobe.pc's directories there: they must be the moved tree's, holding
# both libraries and the headers, whatever prefix the build was installed
# for.
# -DBUILD=build-directory -DWORK=dir -DPKG_CONFIG=pkg-config
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK}/stage
          ${CMAKE_COMMAND} --install ${BUILD} --prefix /opt/statprobe
  OUTPUT_QUIET RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "cmake --install with DESTDIR failed")
endif()
file(RENAME ${WORK}/stage/opt/statprobe ${WORK}/moved)
file(GLOB_RECURSE pc_file ${WORK}/moved/*/statprobe.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no statprobe.pc installed")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)

foreach(variable libdir includedir)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
            ${PKG_CONFIG} --variable=${variable} statprobe
    OUTPUT_VARIABLE ${variable} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(status OR NOT ${variable})
    message(FATAL_ERROR "pkg-config --variable=${variable} statprobe failed")
  endif()
endforeach()
file(REAL_PATH ${WORK}/moved moved)
foreach(file ${libdir}/libstatprobe.so.0 ${libdir}/libstatprobe.a
             ${includedir}/statprobe/line_input.h)
  file(REAL_PATH ${file} real_file)
  string(FIND "${real_file}" "${moved}/" at)
  if(NOT EXISTS ${file} OR NOT at EQUAL 0)
    message(FATAL_ERROR "statprobe.pc, moved to ${pc_dir}, names ${file}, "
                        "not a file of the moved tree")
  endif()
endforeach()
