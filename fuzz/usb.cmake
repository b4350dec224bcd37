# Fuzz target of the USB layer's CDC notification decoder (shared by both kernel drivers).
kelo_add_fuzzer(usb_cdc_notify
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_cdc_notify.cpp ${PROJECT_SOURCE_DIR}/drivers/usb/cdcnotify.cpp
  LIBS kelo_platform_kernel
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/usb_cdc_notify)
