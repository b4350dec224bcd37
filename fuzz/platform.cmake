# Fuzz target of the USB stand-in's configuration-descriptor helpers (platform/usb/usbdlib.cpp), which the
# drivers parse device-supplied descriptors with, and of the network transport's walk of them
# (drivers/ndismbb/hvusb_walk.cpp).
kelo_add_fuzzer(platform_usbdlib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_usbdlib.cpp ${PROJECT_SOURCE_DIR}/drivers/ndismbb/hvusb_walk.cpp
  LIBS kelo_platform_usb kelondis
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/platform_usbdlib)
