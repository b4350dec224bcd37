# The NMEA parser under arbitrary text pieces.
kelo_add_fuzzer(location_nmea_parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/location_nmea_parser.cpp LIBS KeloLocation
                CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/location_nmea_parser)
# The sensor driver's requests, NMEA text, clients and suspend/resume, against the test bridge in a scratch
# system folder (the rig of the sensor tests).
add_library(location_fuzz_bridge MODULE ${PROJECT_SOURCE_DIR}/tests/location/test_bridge.cpp)
set_target_properties(location_fuzz_bridge PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
target_link_libraries(location_fuzz_bridge PRIVATE GeoBridge_api)
kelo_add_fuzzer(location_sensor_requests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/location_sensor_requests.cpp ${PROJECT_SOURCE_DIR}/tests/location/bridge_scene.cpp
  LIBS KeloLocation
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/location_sensor_requests
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS})
foreach(t location_sensor_requests location_sensor_requests_replay)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/location)
    add_dependencies(${t} location_fuzz_bridge)
    target_compile_definitions(${t} PRIVATE KELO_TEST_BRIDGE="$<TARGET_FILE:location_fuzz_bridge>")
  endif()
endforeach()
