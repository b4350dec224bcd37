# Fuzz target of the USB stand-in's configuration-descriptor helpers and the network transport's walk.
kelo_add_fuzzer(usb_config_parser
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_config_parser.cpp ${PROJECT_SOURCE_DIR}/drivers/ndismbb/hvusb_walk.cpp
  LIBS kelo_platform_usb kelondis
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/usb_config_parser)
