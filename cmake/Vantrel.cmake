# vantrel_library(<name> [DEPS <targets or libraries>...])
# One static library from the .cpp files of the calling folder (not its subfolders). Headers are
# included by their path from the repository root, e.g. #include "engine/shared/AppLogger.h".
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Where tests find the built programs: bin/, or under an emulator (a cross build) wrappers that
# start each through it, since this system's kernel cannot start another processor's programs.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(VANTREL_TOOL_DIR ${CMAKE_BINARY_DIR}/emulated-bin)
else()
  set(VANTREL_TOOL_DIR ${CMAKE_BINARY_DIR}/bin)
endif()

# vantrel_emulated_tools(<executable targets>...)
# Under an emulator, VANTREL_TOOL_DIR/<target>: a script that runs the target through it.
function(vantrel_emulated_tools)
  if(NOT VANTREL_TOOL_DIR STREQUAL "${CMAKE_BINARY_DIR}/emulated-bin")
    return()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator)
  foreach(tool IN LISTS ARGN)
    file(GENERATE OUTPUT ${VANTREL_TOOL_DIR}/${tool}
      CONTENT "#!/bin/sh\nexec '${emulator}' '$<TARGET_FILE:${tool}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()

# vantrel_test(<name> DEPS <targets>... [LABELS <labels>...] [TIMEOUT seconds])
# One GoogleTest executable from the .cpp files of the calling folder (suites are named *_test.cpp,
# helpers anything else), registered with CTest
# test by test. The executable knows where the built tools are (VANTREL_BIN_DIR) and where the
# source tree is (VANTREL_SOURCE_DIR).
function(vantrel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VANTREL_BIN_DIR="${VANTREL_TOOL_DIR}"
    VANTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VANTREL_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# vantrel_benchmark(<name> SOURCES <files>... DEPS <targets>...)
function(vantrel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# vantrel_packaged_networks(<folder of models/>)
# Networks kept in the source tree, models/<folder>/ with SHA256SUMS, LICENSE and README.md. Each is
# checked against its recorded SHA-256 (a damaged copy stops the build here rather than giving wrong
# results), copied to where the built programs look (bin/../share/vantrel-av/models) and installed
# beside the program with its licence and README, so no build needs the network.
function(vantrel_packaged_networks folder)
  set(dir ${CMAKE_SOURCE_DIR}/models/${folder})
  file(STRINGS ${dir}/SHA256SUMS sums)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/SHA256SUMS)
  set(models)
  foreach(line IN LISTS sums)
    set(expected)
    if(line MATCHES "^([0-9a-f]+)  ([A-Za-z0-9_.-]+)$")
      set(expected ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      string(LENGTH "${expected}" digits)
    endif()
    if(NOT expected OR NOT digits EQUAL 64)
      message(FATAL_ERROR "${dir}/SHA256SUMS: malformed line '${line}'")
    endif()
    set(model ${dir}/${name})
    if(NOT EXISTS ${model})
      message(FATAL_ERROR "${model} is missing from the source tree")
    endif()
    file(SHA256 ${model} actual)
    if(NOT actual STREQUAL expected)
      message(FATAL_ERROR "${model} does not have the SHA-256 that SHA256SUMS records (${actual}, not ${expected})")
    endif()
    # configure_file makes the network a configure dependency, so a changed file is checked again.
    configure_file(${model} ${VANTREL_DATA_DIR}/models/${name} COPYONLY)
    list(APPEND models ${model})
  endforeach()
  if(NOT models)
    message(FATAL_ERROR "${dir}/SHA256SUMS names no network")
  endif()
  install(FILES ${models} DESTINATION ${CMAKE_INSTALL_DATADIR}/vantrel-av/models)
  install(FILES ${dir}/LICENSE ${dir}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/${folder})
endfunction()
