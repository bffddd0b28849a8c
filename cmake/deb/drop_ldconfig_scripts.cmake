# Run by CPack after it has built the packages.  CPack gives any package with
# a shared library under /usr/lib maintainer scripts that call ldconfig, and
# offers no way out; Debian wants the ldconfig trigger instead (the package's
# triggers file) and no such scripts.  So the library's package is rebuilt
# here without them, all else unchanged.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "/libstatprobe0_[^/]*\\.deb$")
    continue()
  endif()
  set(tree ${CPACK_TEMPORARY_DIRECTORY}/libstatprobe0-repack)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
