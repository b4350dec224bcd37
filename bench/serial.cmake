# Bytes per second through a COM port's read path against the module, beside the module alone.
kelo_add_benchmark(serial_read_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_read_bench.cpp
  LIBS keloserial kelo_platform_kernel kelo_platform_usb kelo_sim GTest::gtest)

# Bytes per second written and read back through a COM port against the module, beside the module alone.
kelo_add_benchmark(serial_write_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_write_bench.cpp
  LIBS keloserial kelo_platform_kernel kelo_platform_usb kelo_sim GTest::gtest)
