# Run by CPack after it has built the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# finishes them where CPack has no setting. Each package is unpacked with
# dpkg-deb -R, its control file gets "Multi-Arch: same" when it is one of
# CPACK_ZELTOURL_MULTIARCH_SAME, the ldconfig calls CPack writes into
# postinst and postrm give way to the ldconfig trigger the package carries,
# and dpkg-deb packs it again.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${dpkg_deb} -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX MATCH "(^|\n)Package: ([^\n]+)" _ "${control}")
  set(package "${CMAKE_MATCH_2}")
  if(package IN_LIST CPACK_ZELTOURL_MULTIARCH_SAME AND NOT control MATCHES "\nMulti-Arch:")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]+\n)" "\\1\\2Multi-Arch: same\n" control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
  endif()
  if(EXISTS "${tree}/DEBIAN/triggers")
    foreach(script postinst postrm)
      if(EXISTS "${tree}/DEBIAN/${script}")
        file(STRINGS "${tree}/DEBIAN/${script}" lines)
        # CPack's script: a shell line, then the ldconfig call and its test.
        list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ .*|[ \t]*ldconfig|fi|)$")
        if(lines)
          message(FATAL_ERROR "${package}: ${script} does more than call ldconfig: ${lines}")
        endif()
        file(REMOVE "${tree}/DEBIAN/${script}")
      endif()
    endforeach()
  endif()
  execute_process(COMMAND ${dpkg_deb} --root-owner-group -b "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
