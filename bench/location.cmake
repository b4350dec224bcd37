# NMEA parser throughput.
kelo_add_benchmark(location_nmea_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/location_nmea_bench.cpp LIBS KeloLocation)
