# Cross-building the Windows DLL with clang for a MinGW target, linked by
# lld, which writes the debug information as a PDB that Windows debuggers
# read (ZELTOurl.pdb beside ZELTOurl.dll): included by
# clang-mingw-i686.cmake and clang-mingw-x86_64.cmake, which name
# zeltourl_triple. The headers, the C and C++ runtimes and the Windows
# import libraries are mingw-w64's (Debian's g++-mingw-w64-*), with the win32
# thread model, so that the runtime needs no winpthread DLL. clang does not
# find Debian's folders of the mingw-w64 C++ library itself, so they are
# named here, as that compiler reports them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${zeltourl_triple})
set(CMAKE_CXX_COMPILER_TARGET ${zeltourl_triple})
set(CMAKE_RC_COMPILER ${zeltourl_triple}-windres)
set(CMAKE_DLLTOOL ${zeltourl_triple}-dlltool)
execute_process(COMMAND ${zeltourl_triple}-gcc-win32 -print-libgcc-file-name
  OUTPUT_VARIABLE zeltourl_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(zeltourl_gcc_dir "${zeltourl_libgcc}" DIRECTORY)
set(zeltourl_cxx_includes
  "-isystem ${zeltourl_gcc_dir}/include/c++ -isystem ${zeltourl_gcc_dir}/include/c++/${zeltourl_triple}")
# CodeView debug information, in every build type; lld gathers it into a
# PDB named after the DLL and records only that name in the DLL, not the
# build folder.
set(CMAKE_C_FLAGS_INIT "-gcodeview -g")
set(CMAKE_CXX_FLAGS_INIT "${zeltourl_cxx_includes} -gcodeview -g")
set(zeltourl_link "-fuse-ld=lld -L${zeltourl_gcc_dir}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${zeltourl_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${zeltourl_link} -Wl,--pdb= -Wl,-Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${zeltourl_link}")
set(CMAKE_FIND_ROOT_PATH /usr/${zeltourl_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
