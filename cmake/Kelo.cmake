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

# kelo_kernel_code(target): kernel driver code builds as the platform builds it: no exceptions, no RTTI, and
# a driver's routines bound within the driver (a driver binary exports only its entry, so no routine of it can
# be replaced from outside: the compiler may inline one into another, as the platform's compiler does).
function(kelo_kernel_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-semantic-interposition)
endfunction()

# Test time-outs: a hang fails its own test quickly and by name. Every test (GoogleTest case or corpus replay)
# gets KELO_TEST_TIMEOUT, and the few long ones their own in KELO_TEST_OVERRIDES. Each figure is three to five
# times the longest run seen in the ASan and TSan builds under `ctest -j30` on a busy 15-processor machine,
# and never below 30 s; every test not in the table took under 8 s.
set(KELO_TEST_TIMEOUT 30)
# One row per test (or tests) with its own: "<regex of the full test name> <seconds> [<labels added>]", with
# the longest run seen. Label 'road' marks the end-to-end roads (the real drivers against the simulated
# module) that CI repeats under load with the concurrent tests.
set(KELO_TEST_OVERRIDES
  "^HostilePayload[.]RandomBytesAgainstEveryEntity$ 180"                                 # 45 s, TSan
  "^PowerRace[.]ActivityWhileTheIdleCallbackLowersTheDevice$ 120"                        # 33 s, TSan
  "^Stages/FailureInjection[.]EveryAllocationFailureIsCleanAndLeaksNothing/ 90"          # 22 s, TSan
  "^LowResourcesTest[.] 80"                                                              # 20 s, TSan, seeded
  "^BusTest[.]CancelRacingLateCompletionCompletesOnce$ 75"                               # 19 s, TSan
  "^MalformedRequests[.]MutatedRequestsNeverGiveAnUnsoundAnswer$ 60"                     # 16 s, TSan
  "^MiniportAdapterTest[.]PoolFailureAtEachStepLeavesNothing$ 60"                        # 14 s, TSan
  "^UsbPowerStress[.]IdleCompletionRacingACancelEndsEachCycleInD0$ 60"                   # 14 s, TSan
  "^TextFile[.]SizeCap$ 45"                                                              # 11 s, TSan
  "^Cases/CoreExchange[.]ReportsTheResultOrWhyThereIsNone/NoAnswer 45"                   # 11 s, both
  "^NmeaConcurrency[.]GetterNeverSeesHalfASentence$ 40"                                  # 10 s, TSan
  "^HcpTransactionIds[.]WrapFromFfffToOneAndNeverUseZero$ 40"                            # 9 s, TSan
  "^Dispatcher[.]SignalAmongManyWaitedObjectsWakesOnlyTheWaitOnIt$ 40"                   # 9 s, TSan
  "^WwanSequence[.]FixedSeeds$ 240"                                                       # 75 s, plain build, ctest -j6
  "^PortSequence[.]SeedsKeepTheWin32SerialRules$ 120"                                    # 26 s, plain build, four at once
  "^ComScenario[.] 30 road"
)

# kelo_test_override(row): the fields of a KELO_TEST_OVERRIDES row, as override_regex, override_seconds and
# override_labels (empty when the row adds none).
macro(kelo_test_override row)
  string(REGEX REPLACE " +" ";" override_fields "${row}")
  list(GET override_fields 0 override_regex)
  list(GET override_fields 1 override_seconds)
  set(override_labels "")
  list(LENGTH override_fields override_count)
  if(override_count GREATER 2)
    list(SUBLIST override_fields 2 -1 override_labels)
  endif()
endmacro()

# kelo_write_test_overrides(out list_var base_labels): writes to `out` the CTest commands that give each test
# named in the CTest variable `list_var` the time-out and labels (added to base_labels) of its row.
function(kelo_write_test_overrides out list_var base_labels)
  set(text "# Generated by kelo_add_gtest from KELO_TEST_OVERRIDES (cmake/Kelo.cmake).\n")
  foreach(row ${KELO_TEST_OVERRIDES})
    kelo_test_override("${row}")
    set(props "TIMEOUT ${override_seconds}")
    if(override_labels)
      set(labels ${base_labels} ${override_labels})
      string(APPEND props " LABELS \"${labels}\"")
    endif()
    string(APPEND text "foreach(t IN LISTS ${list_var})\n  if(t MATCHES [=[${override_regex}]=])\n"
                       "    set_tests_properties(\"\${t}\" PROPERTIES ${props})\n  endif()\nendforeach()\n")
  endforeach()
  file(WRITE ${out} "${text}")
endfunction()

# kelo_add_gtest(name SOURCES ... LIBS ... [LABELS ...]): a GoogleTest binary registered with CTest.
# Labels 'concurrent' and 'road' mark the tests that CI repeats under load in the thread-sanitizer build.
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
  set(props TIMEOUT ${KELO_TEST_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # Included by CTest after the discovered tests (listed in ${name}_TESTS), so the rows override the default.
  set(overrides ${CMAKE_CURRENT_BINARY_DIR}/${name}_overrides.cmake)
  kelo_write_test_overrides(${overrides} ${name}_TESTS "${T_LABELS}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${overrides})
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
    set(timeout ${KELO_TEST_TIMEOUT})
    foreach(row ${KELO_TEST_OVERRIDES})
      kelo_test_override("${row}")
      if("${name}_corpus_replay" MATCHES "${override_regex}")
        set(timeout ${override_seconds})
      endif()
    endforeach()
    set_tests_properties(${name}_corpus_replay PROPERTIES TIMEOUT ${timeout})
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
    # Run once with the tests, so that a benchmark whose measured path a change broke (it skips with an
    # error and exits 0) fails by name; its figures come from the runs by hand.
    add_test(NAME bench.${name} COMMAND ${name} --benchmark_repetitions=1 --benchmark_min_time=0.01)
    set_tests_properties(bench.${name} PROPERTIES LABELS bench FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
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
