# Run by CPack before it builds the Debian packages (CPACK_PRE_BUILD_SCRIPTS):
# a package puts the library into the multiarch folder, which GNUInstallDirs
# names only for a build configured with the prefix /usr.
if(NOT CPACK_ZELTOURL_LIBDIR MATCHES "^lib/[^/]+$")
  message(FATAL_ERROR "the library would go to /usr/${CPACK_ZELTOURL_LIBDIR}, not to the "
    "multiarch folder: configure the build with -DCMAKE_INSTALL_PREFIX=/usr to make packages")
endif()
