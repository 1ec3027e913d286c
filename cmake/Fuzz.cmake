# Fuzz targets: each an LLVMFuzzerTestOneInput, built into the executable fuzz_<name> in every
# build with one of two drivers. The `fuzz` preset (clang, SORVANEL_FUZZ=ON, `build/fuzz`)
# links libFuzzer, with the code under test instrumented for coverage and the sanitizers, for
# long searches; the other builds (GCC) link the plain driver of fuzz/plain_driver.cpp, which
# runs the corpus and random edits of it. CTest gives each build's fuzz_<name> a short smoke
# run from its seed corpus.
set(SORVANEL_FUZZ_SMOKE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/run_fuzz_smoke.cmake")

if(SORVANEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SORVANEL_FUZZ needs clang with libFuzzer (CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_custom_target(fuzz_targets)
else()
  add_library(fuzz_plain_driver STATIC "${PROJECT_SOURCE_DIR}/fuzz/plain_driver.cpp")
  sorvanel_warnings(fuzz_plain_driver)
endif()

set(sorvanel_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined
                             -fno-omit-frame-pointer)

# Code under test in the fuzz build: sanitizers for it and whatever links it, coverage
# instrumentation for it.
function(sorvanel_fuzz_instrument target)
  target_compile_options(${target} PUBLIC ${sorvanel_fuzz_sanitizers}
                                   PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${target} PUBLIC ${sorvanel_fuzz_sanitizers})
endfunction()

# sorvanel_fuzzer(<name> SOURCES <files> LINKS <targets> SEEDS <folder>): the executable
# fuzz_<name> and its smoke test fuzz_<name>_smoke.
function(sorvanel_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SEEDS" "SOURCES;LINKS")
  add_executable(fuzz_${name} ${arg_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${arg_LINKS})
  sorvanel_warnings(fuzz_${name})
  if(SORVANEL_FUZZ)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets fuzz_${name})
  else()
    target_link_libraries(fuzz_${name} PRIVATE fuzz_plain_driver)
  endif()
  add_test(NAME fuzz_${name}_smoke
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:fuzz_${name}>
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/smoke-${name} -DSEEDS=${arg_SEEDS}
                   -P ${SORVANEL_FUZZ_SMOKE_SCRIPT})
  set_tests_properties(fuzz_${name}_smoke PROPERTIES TIMEOUT 60)
endfunction()
