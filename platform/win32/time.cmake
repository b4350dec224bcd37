# Win32 system time on the stand-in's clock: SYSTEMTIME, FILETIME and their conversions.
add_library(kelo_platform_win32_time SHARED ${CMAKE_CURRENT_LIST_DIR}/time.cpp)
target_include_directories(kelo_platform_win32_time PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kelo_platform_win32_time PUBLIC kelo_clock)
