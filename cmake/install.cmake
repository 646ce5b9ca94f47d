# What is installed, in four components, packaged as Debian splits a library
# and its programs (debian/*.install):
#   Runtime      libzeltourl1     the shared library alone
#   Development  libzeltourl-dev  what building a host needs, and the manual
#                                 of the operations (section 3)
#   Tools        zeltourl         the command line and its manual page
#   Server       zeltourl-server  the reference server and its manual page
# The command line does not need OpenSSL, so the server is a package of its
# own.

install(TARGETS ZELTOurl EXPORT ZELTOurlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES include/ZELTOurl.h include/ZELTOurl.def
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(ZELTOURL_BUILD_CLI)
  install(TARGETS zeltourl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
endif()
if(ZELTOURL_BUILD_SERVER)
  install(TARGETS zeltourl-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Server)
endif()

# Every file that goes compressed (the manual pages, the Debian changelog)
# is compressed as Debian does it: gzip -9n keeps no name or time stamp, so
# the same text always gives the same bytes.
find_program(ZELTOURL_GZIP gzip REQUIRED)
set(zeltourl_compressed "")
function(zeltourl_install_compressed source name destination component)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/compressed/${component})
  add_custom_command(OUTPUT ${folder}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${folder}/${name}
    COMMAND ${ZELTOURL_GZIP} -9nf ${folder}/${name}
    DEPENDS ${source} VERBATIM)
  set(zeltourl_compressed ${zeltourl_compressed} ${folder}/${name}.gz PARENT_SCOPE)
  install(FILES ${folder}/${name}.gz DESTINATION ${destination} COMPONENT ${component})
endfunction()

# The manual: a page for each operation that the export list names and
# libzeltourl(3) for what they share, with the header; a page for each
# program, with the program.
zeltourl_read_exports(${PROJECT_SOURCE_DIR}/include/ZELTOurl.def zeltourl_operations
  zeltourl_operation_ordinals)
set(zeltourl_library_pages libzeltourl ${zeltourl_operations})
foreach(page IN LISTS zeltourl_library_pages)
  zeltourl_install_compressed(${PROJECT_SOURCE_DIR}/doc/${page}.3 ${page}.3
    ${CMAKE_INSTALL_MANDIR}/man3 Development)
endforeach()
if(ZELTOURL_BUILD_CLI)
  zeltourl_install_compressed(${PROJECT_SOURCE_DIR}/doc/zeltourl.1 zeltourl.1
    ${CMAKE_INSTALL_MANDIR}/man1 Tools)
endif()
if(ZELTOURL_BUILD_SERVER)
  zeltourl_install_compressed(${PROJECT_SOURCE_DIR}/doc/zeltourl-server.1 zeltourl-server.1
    ${CMAKE_INSTALL_MANDIR}/man1 Server)
endif()

include(CMakePackageConfigHelpers)
set(zeltourl_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZELTOurl)
install(EXPORT ZELTOurlTargets NAMESPACE ZELTOurl:: DESTINATION ${zeltourl_cmake_dir}
  COMPONENT Development)
configure_package_config_file(cmake/ZELTOurlConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZELTOurlConfig.cmake INSTALL_DESTINATION ${zeltourl_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZELTOurlConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZELTOurlConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZELTOurlConfigVersion.cmake DESTINATION ${zeltourl_cmake_dir}
  COMPONENT Development)

# The pkg-config file names the prefix it is installed under, as written
# (Debian's own .pc files do the same): the prefix is known only when
# installing, and differs between `cmake --install --prefix` and a package build.
set(zeltourl_pc_prefix "@zeltourl_pc_prefix@")
configure_file(cmake/zeltourl.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zeltourl.pc.in @ONLY)
install(CODE "
  set(zeltourl_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/zeltourl.pc.in\"
    \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zeltourl.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zeltourl.pc\")
" COMPONENT Development)

add_custom_target(zeltourl_compressed ALL DEPENDS ${zeltourl_compressed})

# The uninstall target removes what the last install wrote, and the folders
# it created (cmake/uninstall.cmake).
zeltourl_uninstall_target()
