# Win32 stand-in, user-mode core: last error and handles, files and folder search, modules, resources and
# dynamic libraries, code pages, shell folders, events, mutexes, timers, critical sections and waits, threads
# and asynchronous procedure calls, overlapped device I/O, SetupAPI device-interface sets. Other pieces
# (time) live beside it in their own .cmake files.
add_library(kelo_platform_win32 SHARED
  ${CMAKE_CURRENT_LIST_DIR}/base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codepage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setupapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp)
target_include_directories(kelo_platform_win32 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kelo_platform_win32 PUBLIC kelo_clock Threads::Threads ${CMAKE_DL_LIBS})
