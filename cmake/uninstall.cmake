# `cmake --build BUILD --target uninstall` removes what the last install from
# BUILD wrote (install_manifest.txt), then every folder that install created
# and that is empty again; a folder that was there before is never removed.
#
# Which folders an install creates is recorded as it starts, by the first
# install rule of the project: the folders the install may write into
# (ZELTOURL_INSTALL_FOLDERS, relative to the prefix) and their parents, those
# that do not exist yet. Included before any install() rule.

set(ZELTOURL_INSTALL_FOLDERS
  ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_LIBDIR}/cmake/ZELTOurl
  ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man3
  ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
set(zeltourl_new_folders ${CMAKE_CURRENT_BINARY_DIR}/install_new_folders.txt)

# Only a whole install records; a component install writes no
# install_manifest.txt either.
install(CODE "
  if(NOT CMAKE_INSTALL_COMPONENT)
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(new \"\")
    foreach(folder IN ITEMS ${ZELTOURL_INSTALL_FOLDERS})
      set(path \"\${root}/\${folder}\")
      while(NOT EXISTS \"\${path}\")
        list(FIND new \"\${path}\" known)
        if(NOT known EQUAL -1)
          break()
        endif()
        list(APPEND new \"\${path}\")
        get_filename_component(path \"\${path}\" DIRECTORY)
      endwhile()
    endforeach()
    file(WRITE \"${zeltourl_new_folders}\" \"\${new}\")
  endif()
")

function(zeltourl_uninstall_target)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -D MANIFEST=${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt
            -D NEW_FOLDERS=${zeltourl_new_folders} -P ${PROJECT_SOURCE_DIR}/cmake/uninstall_run.cmake
    VERBATIM)
endfunction()
