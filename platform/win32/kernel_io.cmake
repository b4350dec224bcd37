# Win32 device I/O through the kernel stand-in's I/O manager: a device provider over its test-side client.
add_library(kelo_platform_win32_kernel_io STATIC ${CMAKE_CURRENT_LIST_DIR}/kernel_io.cpp)
target_include_directories(kelo_platform_win32_kernel_io PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kelo_platform_win32_kernel_io PUBLIC kelo_platform_win32 kelo_platform_kernel)
