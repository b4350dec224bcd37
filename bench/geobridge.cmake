# Benchmarks of the protocol database and codec: loading the tables, and packing and parsing the position
# messages through the tables beside hand-written encodings of the same bytes.
kelo_add_benchmark(geobridge_load_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geobridge_load.cpp
  LIBS GeoBridge)
kelo_add_benchmark(geobridge_codec_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geobridge_codec.cpp
  LIBS GeoBridge)
if(KELO_BENCH)
  target_compile_definitions(geobridge_load_bench PRIVATE GEOBRIDGE_TABLE_DIR="${PROJECT_SOURCE_DIR}/GeoBridge")
endif()
