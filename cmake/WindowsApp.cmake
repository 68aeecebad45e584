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
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
qt_standard_project_setup()
add_subdirectory(app)
