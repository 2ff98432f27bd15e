# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives a package with a shared library in /usr/lib maintainer
# scripts that run ldconfig; a Debian package asks for ldconfig through the
# trigger in its control files instead (written by cpack from the
# library's CONTROL_EXTRA). The library's package is made again from its
# own contents without the two scripts; nothing else in it changes.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(package_file "${package}" NAME)
  if(NOT package_file MATCHES "^${CPACK_QUORVANTA_LIBRARY_PACKAGE}_")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${package_file} failed (${status})")
  endif()
  if(NOT EXISTS "${tree}/DEBIAN/triggers")
    message(FATAL_ERROR "${package_file} has no ldconfig trigger")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${package_file} failed (${status})")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
