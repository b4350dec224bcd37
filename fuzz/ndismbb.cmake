# The fake transport is a test library: without the tests there is nothing to link these with.
if(NOT TARGET kelondis_fake_transport)
  return()
endif()

# Fuzz target of the network driver's HCP receive path: device frames routed into one adapter brought up
# against the simulated module.
kelo_add_fuzzer(ndismbb_hcp_receive
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/ndismbb_hcp_receive.cpp
  LIBS kelondis_fake_hcp kelondis_fake_transport kelondis
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/ndismbb_hcp_receive
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS}
  ONE_PROCESSOR)
# Fuzz target of the network driver's OID entry: every OID of its table, query or set, any buffer length and
# content, against one adapter brought up against the simulated module.
kelo_add_fuzzer(ndismbb_oid_buffers
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/ndismbb_oid_buffers.cpp
  LIBS kelondis_fake_hcp kelondis_fake_transport kelondis
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/ndismbb_oid_buffers
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS})
# Fuzz target of the network driver's HCP exchanges in order: falsified answers, then well-formed ones, for
# one device-backed OID in flight (the whole capabilities chain for OID_WWAN_DEVICE_CAPS).
kelo_add_fuzzer(ndismbb_hcp_chain
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/ndismbb_hcp_chain.cpp
  LIBS kelondis_fake_hcp kelondis_fake_transport kelondis
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/ndismbb_hcp_chain
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS}
  ONE_PROCESSOR)
# Fuzz target of the control device as a user-mode program drives it: opens, private codes with any buffers,
# reads, writes, cancels, cleanups and closes through the filter's secured device, with frames from the module
# and hang ticks between them, against one adapter brought up against the simulated module.
kelo_add_fuzzer(ndismbb_control_device
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/ndismbb_control_device.cpp
  LIBS kelondis_fake_hcp kelondis_fake_transport kelondis kelofilter
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/ndismbb_control_device
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS}
  ONE_PROCESSOR)
# Fuzz target of the engine's answers and reports on the registration, provider, packet, connect, signal and
# messaging paths: one WWAN OID per input with falsified answers and reports around the module's own.
kelo_add_fuzzer(ndismbb_hcp_answers
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/ndismbb_hcp_answers.cpp
  LIBS kelondis_fake_hcp kelondis_fake_transport kelondis
  CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/ndismbb_hcp_answers
  OPTIONS ${KELO_DRIVER_FUZZ_OPTIONS}
  ONE_PROCESSOR)
