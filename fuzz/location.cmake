# The NMEA parser under arbitrary text pieces.
kelo_add_fuzzer(location_nmea SOURCES ${CMAKE_CURRENT_LIST_DIR}/location_nmea.cpp LIBS KeloLocation
                CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/location_nmea)
