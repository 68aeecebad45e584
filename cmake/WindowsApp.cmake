# The window program for Windows, included by cmake/Windows.cmake: built when
# RELAIS_QT_WINDOWS names a Qt 6 for MinGW (scripts/windows-qt.sh builds one
# from Debian's source and prints its folder). Debian's own Qt supplies the
# host tools (moc, rcc, uic) through QT_HOST_PATH.
set(RELAIS_QT_WINDOWS "" CACHE PATH "Qt 6 built for MinGW-w64 (scripts/windows-qt.sh)")
set(RELAIS_WINDOWS_ICON "" CACHE FILEPATH "The program's .ico, put in its resources")
if(NOT RELAIS_QT_WINDOWS)
  message(STATUS "RELAIS_QT_WINDOWS not set: the window program is not built")
  return()
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${RELAIS_QT_WINDOWS})
list(APPEND CMAKE_PREFIX_PATH ${RELAIS_QT_WINDOWS})
set(QT_HOST_PATH /usr CACHE PATH "Qt's host tools")
# Debian keeps the host Qt's CMake files in its multiarch folder.
file(GLOB RELAIS_HOST_QT_CONFIG /usr/lib/*/cmake/Qt6/Qt6Config.cmake)
list(GET RELAIS_HOST_QT_CONFIG 0 RELAIS_HOST_QT_CONFIG)
cmake_path(GET RELAIS_HOST_QT_CONFIG PARENT_PATH RELAIS_HOST_QT_CMAKE)
cmake_path(GET RELAIS_HOST_QT_CMAKE PARENT_PATH RELAIS_HOST_QT_CMAKE)
set(QT_HOST_PATH_CMAKE_DIR ${RELAIS_HOST_QT_CMAKE} CACHE PATH "The host Qt's CMake files")
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
qt_standard_project_setup()
add_subdirectory(app)
