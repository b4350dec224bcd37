# The fake transport is a test library: without the tests there is nothing to link these with.
if(NOT TARGET kelondis_fake_transport)
  return()
endif()

# Device-backed OIDs per second through the network driver's whole path, against the module and with the
# device's answer ready-made.
kelo_add_benchmark(ndismbb_oid_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndismbb_oid_bench.cpp
  LIBS kelondis_fake_hcp kelondis_fake_transport kelondis kelo_sim)

# Packets and bytes per second through the send and receive paths against the module's IP peer, beside a
# plain copy of the same bytes.
kelo_add_benchmark(ndismbb_datapath_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndismbb_datapath_bench.cpp
  LIBS kelondis_fake_hcp kelondis_fake_transport kelondis kelo_sim_ip kelo_sim)

# Packets and bytes per second through the USB transport's bulk paths and the module's pipes, each way, beside
# the module moving the same packets alone; and the control channel's round trip.
kelo_add_benchmark(ndismbb_usb_data_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndismbb_usb_data_bench.cpp
  LIBS kelondis_usb kelondis kelo_sim kelo_sim_hcp GTest::gtest)

# The whole road, each way: an adapter connected on the simulated module over the real USB transport, lists
# through the miniport, the transport and the module's bulk pipes, beside the module moving the same packets
# alone.
if(TARGET kelo_demo_ndis)
  kelo_add_benchmark(ndismbb_road_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndismbb_road_bench.cpp
    LIBS kelo_demo_ndis kelondis_usb kelondis kelo_sim kelo_sim_hcp GTest::gtest)
endif()
