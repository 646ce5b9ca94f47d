# The 64-bit Windows DLL, built by clang and lld (cmake/clang-mingw.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(zeltourl_triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
