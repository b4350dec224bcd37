# The module's USB composite device: functions, descriptors, faults and the module's scheduler thread.
add_library(kelo_sim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/function.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_function.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_function.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module.cpp)
target_include_directories(kelo_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kelo_sim PUBLIC kelo_platform_usb kelo_clock Threads::Threads)

# The IP peer that the network function routes packets to; also used on its own by the fake transport.
add_library(kelo_sim_ip STATIC ${CMAKE_CURRENT_LIST_DIR}/ip_peer.cpp)
target_include_directories(kelo_sim_ip PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kelo_sim PUBLIC kelo_sim_ip)
