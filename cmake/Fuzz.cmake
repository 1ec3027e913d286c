# libFuzzer targets. They are built once, by the `fuzz` preset alone (clang, SORVANEL_FUZZ=ON,
# `build/fuzz`); every other build only runs them: CTest gives each a short smoke run from
# its seed corpus, using the executable in the fuzz build folder (skipped, with a note, when
# that has not been built: `scripts/build.sh fuzz`).
set(SORVANEL_FUZZ_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/fuzz" CACHE PATH
    "Build folder of the fuzz preset, whose fuzzers the smoke tests run")
set(SORVANEL_FUZZ_SMOKE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/run_fuzz_smoke.cmake")

if(SORVANEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SORVANEL_FUZZ needs clang with libFuzzer (CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_custom_target(fuzz_targets)
endif()

set(sorvanel_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined
                             -fno-omit-frame-pointer)

# Code under test: sanitizers for it and whatever links it, coverage instrumentation for it.
function(sorvanel_fuzz_instrument target)
  target_compile_options(${target} PUBLIC ${sorvanel_fuzz_sanitizers}
                                   PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${target} PUBLIC ${sorvanel_fuzz_sanitizers})
endfunction()

# sorvanel_fuzzer(<name> SOURCES <files> LINKS <targets> SEEDS <folder>): the executable
# fuzz_<name> in the fuzz build, and the smoke test fuzz_<name>_smoke in every build but the
# sanitizer one (its tests already check the same code under the same sanitizers).
function(sorvanel_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SEEDS" "SOURCES;LINKS")
  if(SORVANEL_FUZZ)
    add_executable(fuzz_${name} ${arg_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${arg_LINKS})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    sorvanel_warnings(fuzz_${name})
    add_dependencies(fuzz_targets fuzz_${name})
    set(bin_dir "${CMAKE_CURRENT_BINARY_DIR}")
  elseif(SORVANEL_SANITIZE)
    return()
  else()
    file(RELATIVE_PATH rel "${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
    set(bin_dir "${SORVANEL_FUZZ_BUILD_DIR}/${rel}")
  endif()
  add_test(NAME fuzz_${name}_smoke
           COMMAND ${CMAKE_COMMAND} -DFUZZER=${bin_dir}/fuzz_${name}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/smoke-${name} -DSEEDS=${arg_SEEDS}
                   -P ${SORVANEL_FUZZ_SMOKE_SCRIPT})
  set_tests_properties(fuzz_${name}_smoke PROPERTIES TIMEOUT 60
                       SKIP_REGULAR_EXPRESSION "is not built")
endfunction()
