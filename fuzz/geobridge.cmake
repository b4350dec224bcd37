# Fuzz targets of the protocol database (table text reader, row parsers, checks) and the message parser.
# The delivered database in its corpus is replayed whole; mutated table sets stay small (a load costs in
# proportion to its text).
kelo_add_fuzzer(geobridge_tables
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geobridge_tables.cpp
  LIBS GeoBridge
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/geobridge_tables
  OPTIONS -max_len=1024)
kelo_add_fuzzer(geobridge_parser
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geobridge_parser.cpp
  LIBS GeoBridge
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/geobridge_parser)
kelo_add_fuzzer(geobridge_pack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geobridge_pack.cpp
  LIBS GeoBridge
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/geobridge_pack)
