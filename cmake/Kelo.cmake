# Project-wide build rules: warnings, sanitizers, and the helpers every area uses to add its targets.
option(KELO_WERROR "Treat warnings as errors" ON)
set(KELO_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")
option(KELO_TESTS "Build the tests and the corpus-replay tests (needs GoogleTest)" ON)
option(KELO_FUZZ "Build libFuzzer targets (clang only)" OFF)
option(KELO_BENCH "Build the benchmarks (needs Google Benchmark)" ON)

add_compile_options(-Wall -Wextra -Wshadow -Wno-unused-parameter)
if(KELO_WERROR)
  add_compile_options(-Werror)
endif()
if(KELO_SANITIZE)
  add_compile_options(-fsanitize=${KELO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KELO_SANITIZE})
endif()

if(KELO_FUZZ)
  # Coverage feedback from the code under test, not only from the fuzz entry; none from the stand-ins.
  add_compile_options(-fsanitize=fuzzer-no-link
                      -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/../fuzz/coverage_ignorelist.txt)
endif()

find_package(Threads REQUIRED)
if(KELO_TESTS)
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: run tools/setup tests, or configure with -DKELO_TESTS=OFF")
  endif()
endif()

# kelo_add_subdirs(dir): add every immediate subfolder of dir that has a CMakeLists.txt.
function(kelo_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# kelo_kernel_code(target): kernel driver code builds as the platform builds it: no exceptions, no RTTI.
function(kelo_kernel_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# kelo_add_gtest(name SOURCES ... LIBS ... [LABELS ...]): a GoogleTest binary registered with CTest.
# Label 'concurrent' marks tests that the thread-sanitizer build runs.
function(kelo_add_gtest name)
  if(NOT KELO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # A test whose sources are still being written is skipped loudly rather than breaking everyone's configure.
  foreach(src ${T_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(WARNING "test ${name} skipped: missing ${src}")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kelo_add_fuzzer(name SOURCES ... LIBS ... CORPUS dir [OPTIONS libFuzzer flags...] [ONE_PROCESSOR]): a libFuzzer
# target with KELO_FUZZ (CI runs it with the OPTIONS, and with ONE_PROCESSOR holds all of its threads to one
# processor), and in every build a replay test that runs the target's entry over each file of its corpus.
function(kelo_add_fuzzer name)
  cmake_parse_arguments(F "ONE_PROCESSOR" "CORPUS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(KELO_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    string(JOIN " " options ${F_OPTIONS})
    set(placement "")
    if(F_ONE_PROCESSOR)
      set(placement "one-processor")
    endif()
    set_property(GLOBAL APPEND PROPERTY KELO_FUZZERS "${name}|${F_CORPUS}|${options}|${placement}")
  elseif(KELO_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${name}_corpus_replay COMMAND ${name}_replay ${F_CORPUS})
  endif()
endfunction()

# kelo_add_benchmark(name SOURCES ... LIBS ...): a Google Benchmark binary (not a test).
function(kelo_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(KELO_BENCH)
    find_package(benchmark)
    if(NOT benchmark_FOUND)
      message(FATAL_ERROR "Google Benchmark not found: run tools/setup tests, or configure with -DKELO_BENCH=OFF")
    endif()
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} kelo_bench_main)
  endif()
endfunction()

# kelo_driver_image(image lib ENTRY name): the driver library `lib` linked into one object that exports only
# its entry point, renamed from DriverEntry to `name`, as a driver binary exports only its entry. A program
# that hosts several drivers in one process (the demonstration, end-to-end tests) links their images, so
# routines of the same name in two drivers (the USB layer's, DriverEntry itself) stay each driver's own.
function(kelo_driver_image image lib)
  cmake_parse_arguments(I "" "ENTRY" "" ${ARGN})
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/${image}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -DLINKER=${CMAKE_LINKER} -DOBJCOPY=${CMAKE_OBJCOPY} -DNM=${CMAKE_NM}
            -DARCHIVE=$<TARGET_FILE:${lib}> -DOUTPUT=${obj} -DENTRY=${I_ENTRY}
            -P ${PROJECT_SOURCE_DIR}/cmake/DriverImage.cmake
    DEPENDS ${lib} ${PROJECT_SOURCE_DIR}/cmake/DriverImage.cmake
    COMMENT "Driver image ${image} (entry ${I_ENTRY})")
  set_source_files_properties(${obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_library(${image} STATIC ${obj})
  set_target_properties(${image} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${image} INTERFACE $<TARGET_PROPERTY:${lib},INTERFACE_LINK_LIBRARIES>)
endfunction()
