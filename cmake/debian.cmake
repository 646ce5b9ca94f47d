# The Debian packages, one per install component (cmake/install.cmake), as
# Debian's own: the library in the multiarch folder with Multi-Arch: same, a
# symbols file, ldconfig run by a trigger, stripped programs, the changelog.
# Build them from a build configured with -DCMAKE_INSTALL_PREFIX=/usr, so
# that GNUInstallDirs names the multiarch folder (lib/x86_64-linux-gnu).

# The package's version is the first entry of packaging/changelog, whose
# upstream part must be the project's.
file(STRINGS packaging/changelog zeltourl_changelog_top LIMIT_COUNT 1)
if(NOT zeltourl_changelog_top MATCHES "^zeltourl \\(([0-9.]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: no version in its first line: ${zeltourl_changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog starts at ${CMAKE_MATCH_1}, the project is "
    "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeltourl)
set(CPACK_PACKAGE_CONTACT "ZELTOurl maintainers <maintainers@zeltourl.invalid>")
set(CPACK_COMPONENTS_ALL ${zeltourl_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE zeltourl)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs find libZELTOurl.so.1 in the Runtime package's own tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
# The build keeps its debugging information; the packages do not.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# A shlibs file and a symbols file, so that a package built against the
# library depends on libzeltourl1 of at least the version that brought the
# operations it calls (dpkg-shlibdeps reads the symbols file first).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/symbols ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# HTTPS verifies the server against the system's certificate authorities.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "HTTP client library with a plain C interface
ZELTOurl exchanges data with a web server over HTTP through libcurl: one
blocking call per operation (a URL-encoded post, two multipart uploads, a
download named by the server), each able to go through an HTTP proxy with
a user name and password. This package holds the shared library.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "HTTP client library with a plain C interface - development files
The header ZELTOurl.h, the Windows export list ZELTOurl.def, the link to
the shared library, a CMake package (find_package(ZELTOurl)), a pkg-config
file (zeltourl) and the manual: a page for each operation and
libzeltourl(3).")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command line for the ZELTOurl HTTP client library
zeltourl calls each operation of the library from the command line: post,
upload, send and download, through a proxy if asked.")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "reference HTTP server for the ZELTOurl library
zeltourl-server serves one folder on loopback as the counterpart of the
library's four operations, for trying them and for tests.")
# CPack writes no Multi-Arch field and runs ldconfig from maintainer
# scripts; cmake/debian_finish.cmake sets the field and leaves ldconfig to
# the trigger.
set(CPACK_ZELTOURL_MULTIARCH_SAME libzeltourl1 libzeltourl-dev)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_finish.cmake)
set(CPACK_ZELTOURL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_check.cmake)
include(CPack)
