# The Windows build, included by the top CMakeLists.txt instead of the Linux
# one: the libraries without Qt, rs232-relais-ctl and their tests, cross-built
# with cmake/mingw-w64-x86_64.cmake and run under Wine
# (scripts/windows-tests.sh). The bridge (no MQTT or HTTP library for MinGW
# in Debian) and the simulated card (a pseudo-terminal) stay Linux-only.
if(NOT WIN32)
  message(FATAL_ERROR "RELAIS_WINDOWS needs the Windows toolchain: -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake")
endif()

# Windows 7 and later: the calls used (ReplaceFileW, CancelIoEx, ...) exist there.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)
# localtime_r and the like from MinGW's runtime.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# The stack protector and _FORTIFY_SOURCE (top CMakeLists.txt) live in
# MinGW's libssp, which a link pulls in when it is given the option too.
if(NOT RELAIS_SANITIZE)
  add_link_options(-fstack-protector-strong)
endif()
# The console programs carry their runtime (libgcc, libstdc++, winpthread):
# one .exe, no DLLs beside it.
set(RELAIS_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

# GoogleTest from Debian's sources (package googletest), built for the target.
set(RELAIS_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${RELAIS_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(Lib gtest gtest_main gmock)
  if(NOT TARGET GTest::${Lib})
    add_library(GTest::${Lib} ALIAS ${Lib})
  endif()
endforeach()
find_package(Threads REQUIRED)

# add_relais_test(<name> LABELS <labels...> SOURCES <files...> LIBS <libs...>):
# one ctest test per program, run under Wine (the toolchain's emulator), each
# test case in it reported by GoogleTest's own output.
function(add_relais_test name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_link_options(${name} PRIVATE ${RELAIS_STATIC_RUNTIME})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "windows;${T_LABELS}" TIMEOUT 120)
endfunction()

add_subdirectory(base)
add_subdirectory(comms)
add_subdirectory(text)
add_subdirectory(logging)
add_subdirectory(settings)
add_subdirectory(ports)
add_subdirectory(card)
# CLI11 is headers only and the same for every target, but the cross build
# looks only below the MinGW root: the host's CLI/ folder is offered alone,
# through a folder holding just a link to it, so no other host header can
# stand in for one of MinGW's.
find_path(RELAIS_CLI11_HEADERS CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/cli11-include)
file(CREATE_LINK ${RELAIS_CLI11_HEADERS}/CLI ${CMAKE_BINARY_DIR}/cli11-include/CLI SYMBOLIC)
add_library(relais_cli11 INTERFACE)
target_include_directories(relais_cli11 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/cli11-include)
add_subdirectory(options)
add_subdirectory(ctl)
# The window program, when Qt for Windows is given.
include(cmake/WindowsApp.cmake)
add_subdirectory(tests/card)
add_subdirectory(tests/text)
add_subdirectory(tests/windows)
