# Fuzz targets of the protocol database (table text reader, row parsers, checks) and the message parser.
# The delivered database in its corpus is replayed whole; mutated table sets stay small (a load costs in
# proportion to its text).
kelo_add_fuzzer(geobridge_core_database
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geobridge_core_database.cpp
  LIBS GeoBridge
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/geobridge_core_database
  OPTIONS -max_len=1024)
kelo_add_fuzzer(geobridge_data_parser
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geobridge_data_parser.cpp
  LIBS GeoBridge
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/geobridge_data_parser)
kelo_add_fuzzer(geobridge_data_packer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geobridge_data_packer.cpp
  LIBS GeoBridge
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/geobridge_data_packer)
