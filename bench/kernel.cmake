# The kernel stand-in's primitives (events, an IRP round trip) beside the C++ library's condition variable.
kelo_add_benchmark(kernel_primitives_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_primitives_bench.cpp
  LIBS kelo_platform_kernel)
