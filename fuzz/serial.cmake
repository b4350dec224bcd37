# Fuzz targets of the serial driver: its configuration walk through the real start, and its request
# handling driven by short programs of operations.
kelo_add_fuzzer(serial_usb_start
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_usb_start.cpp
  LIBS keloserial kelo_platform_kernel kelo_platform_usb kelo_sim
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/serial_usb_start
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS}
  ONE_PROCESSOR)
kelo_add_fuzzer(serial_dispatch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_dispatch.cpp
  LIBS keloserial kelo_platform_kernel kelo_platform_usb kelo_sim
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/serial_dispatch
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS}
  ONE_PROCESSOR)
