# The 32-bit Windows DLL, built by clang and lld (cmake/clang-mingw.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(zeltourl_triple i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
