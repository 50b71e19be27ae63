# libFuzzer targets, built beside the tests of a clang sanitizer build: the core library gets the
# fuzzer's coverage instrumentation, each target links libFuzzer's main. Included at the end of the
# top-level CMakeLists.txt, once every other target exists.
option(ORVI_FUZZ "Build the libFuzzer targets and their short runs as tests (clang, with ORVI_SANITIZE)" OFF)
set(ORVI_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz test fuzzes after replaying its corpus")
if(NOT ORVI_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ORVI_FUZZ needs clang++ (libFuzzer comes with clang): configure with CXX=clang++")
endif()
if(NOT ORVI_SANITIZE MATCHES "address")
  message(FATAL_ERROR "ORVI_FUZZ needs ORVI_SANITIZE=address,undefined: the instrumented core links only with a sanitizer runtime")
endif()

set(orvi_fuzz_targets json_strict json_lenient room_file http_request acme_replies)
foreach(t IN LISTS orvi_fuzz_targets)
  add_executable(fuzz_${t} fuzz/${t}.cpp)
  target_link_libraries(fuzz_${t} PRIVATE orvi_core)
  target_compile_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
endforeach()
target_compile_options(orvi_core PRIVATE -fsanitize=fuzzer-no-link)

# The JSON reader accepts nesting 10000 deep, parsed recursively. Unoptimised under AddressSanitizer,
# clang's frames need about 10 MB of stack for that, more than the 8 MB a thread gets (GCC's need
# about 5 MB); at -O1 they need under 4 MB, and the fuzzer runs faster.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(orvi_core PRIVATE -O1)
  foreach(t IN LISTS orvi_fuzz_targets)
    target_compile_options(fuzz_${t} PRIVATE -O1)
  endforeach()
endif()

# clang 14 fails on coroutines under the function-type check of UndefinedBehaviorSanitizer ("Cannot
# represent a difference across sections"); GCC has no such check, so the two builds check the same.
if(ORVI_SANITIZE MATCHES "undefined")
  get_property(orvi_all_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS orvi_all_targets)
    get_target_property(orvi_target_type ${t} TYPE)
    if(orvi_target_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${t} PRIVATE -fno-sanitize=function)
    endif()
  endforeach()
endif()

# Each target replays its committed corpus, then fuzzes for ORVI_FUZZ_SECONDS; new inputs go to a
# temporary directory. Any crash, leak, timeout or sanitizer report fails the test.
if(ORVI_BUILD_TESTS)
  foreach(t IN LISTS orvi_fuzz_targets)
    add_test(NAME fuzz_${t} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run.sh $<TARGET_FILE:fuzz_${t}> ${ORVI_FUZZ_SECONDS})
    math(EXPR orvi_fuzz_timeout "${ORVI_FUZZ_SECONDS} + 180")
    set_tests_properties(fuzz_${t} PROPERTIES LABELS fuzz TIMEOUT ${orvi_fuzz_timeout})
  endforeach()
endif()
