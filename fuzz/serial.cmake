# Fuzz target of the USB layer's CDC notification decoder (shared by both kernel drivers).
kelo_add_fuzzer(usb_cdc_notify
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_cdc_notify.cpp ${PROJECT_SOURCE_DIR}/drivers/usb/cdcnotify.cpp
  LIBS kelo_platform_kernel
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/usb_cdc_notify)
# Fuzz targets of the serial driver: its configuration walk through the real start, and its request
# handling driven by short programs of operations.
kelo_add_fuzzer(serial_usb_start
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_usb_start.cpp
  LIBS keloserial kelo_platform_kernel kelo_platform_usb kelo_sim
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/serial_usb_start
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS}
  ONE_PROCESSOR)
kelo_add_fuzzer(serial_control_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_control_program.cpp
  LIBS keloserial kelo_platform_kernel kelo_platform_usb kelo_sim
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/serial_control_program
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS}
  ONE_PROCESSOR)
