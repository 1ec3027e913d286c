find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)

# Asio as a header-only part of Boost, with coroutines. Its deprecated names are switched off
# (BOOST_ASIO_NO_DEPRECATED) once, by mtproto's transport layer, which every user of Asio
# here links.
add_library(sorvanel_asio INTERFACE)
target_link_libraries(sorvanel_asio INTERFACE Boost::headers Threads::Threads)

# whisper.cpp and ggml from the pinned source, as static libraries; the fuzz build needs
# none of it.
if(NOT SORVANEL_FUZZ)
  set(WHISPER_SOURCE_DIR "${SORVANEL_DEPS_DIR}/whisper.cpp")
  if(NOT EXISTS "${WHISPER_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "whisper.cpp source not found in ${WHISPER_SOURCE_DIR}; run scripts/setup.sh")
  endif()
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
  add_subdirectory("${WHISPER_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
  # Line tables are enough in third-party code; full debug info is a fifth of its build time.
  foreach(target whisper ggml ggml-base ggml-cpu)
    target_compile_options(${target} PRIVATE -g1)
  endforeach()

  # whisper.cpp's own tools from the same source, built only for what needs them: its
  # whisper-server, which the tests run on loopback as the recognition server, and the helpers
  # it shares with whisper-cli, the benchmarks' peer.
  set(WHISPER_EXAMPLES_DIR "${WHISPER_SOURCE_DIR}/examples")
  add_library(whisper_examples_common STATIC EXCLUDE_FROM_ALL
    ${WHISPER_EXAMPLES_DIR}/common.cpp
    ${WHISPER_EXAMPLES_DIR}/common-ggml.cpp
    ${WHISPER_EXAMPLES_DIR}/common-whisper.cpp
    ${WHISPER_EXAMPLES_DIR}/grammar-parser.cpp)
  target_include_directories(whisper_examples_common SYSTEM PUBLIC ${WHISPER_EXAMPLES_DIR})
  target_link_libraries(whisper_examples_common PUBLIC whisper Threads::Threads ${CMAKE_DL_LIBS})
  add_executable(whisper_server EXCLUDE_FROM_ALL ${WHISPER_EXAMPLES_DIR}/server/server.cpp)
  target_link_libraries(whisper_server PRIVATE whisper_examples_common)
  set_target_properties(whisper_server PROPERTIES OUTPUT_NAME whisper-server)
  foreach(target whisper_examples_common whisper_server)
    target_compile_options(${target} PRIVATE -g1)
  endforeach()
endif()

set(TL_SCHEMA_DIR "${SORVANEL_DEPS_DIR}/tl-schema")
if(NOT EXISTS "${TL_SCHEMA_DIR}/api-schema.json")
  message(FATAL_ERROR "TL schema not found in ${TL_SCHEMA_DIR}; run scripts/setup.sh")
endif()
