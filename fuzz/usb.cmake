# Fuzz target of the USB stand-in's configuration-descriptor helpers.
kelo_add_fuzzer(usb_config_parser
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_config_parser.cpp
  LIBS kelo_platform_usb
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/usb_config_parser)
