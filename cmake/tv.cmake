# Build flags and the helpers every component's CMakeLists uses.

add_compile_options(-Wall -Wextra)
if(TV_WERROR)
  add_compile_options(-Werror)
endif()
if(TV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TV_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tv_program(NAME SOURCES ... [LIBS ...]): a program installed into the box's /usr/bin.
function(tv_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TV_STAGE}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# tv_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...]): a GoogleTest unit test, one CTest entry per
# case, run with LOG4C_RCPATH pinned to an empty folder; TV_SOURCE_DIR and TV_BINARY_DIR are
# string macros naming the source and build folders.
function(tv_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TV_FUZZ)
    # The fuzz configuration has no GoogleTest: keep the target (so a component's
    # CMakeLists may still set its properties) but never build or register it.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES LABELS "unit;${T_LABELS}"
               ENVIRONMENT "LOG4C_RCPATH=${TV_EMPTY_RCPATH}")
  # The discovered tests take one environment entry only: the folders come in as macros.
  target_compile_definitions(${name} PRIVATE
    TV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TV_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# tv_box_test(NAME FIXTURE fixture [PORTS n] [TIMEOUT s] COMMAND cmd ...): a system test
# that runs COMMAND inside a fresh box made from tests/fixtures/<fixture>.
function(tv_box_test name)
  if(TV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "FIXTURE;PORTS;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  set(opts)
  if(B_PORTS)
    list(APPEND opts --ports ${B_PORTS})
  endif()
  if(NOT B_TIMEOUT)
    set(B_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/box run ${opts} ${B_FIXTURE} -- ${B_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS "system;${B_LABELS}" TIMEOUT ${B_TIMEOUT}
    ENVIRONMENT "BOX_STAGE=${TV_STAGE};BOX_BUILD=${CMAKE_BINARY_DIR};LOG4C_RCPATH=/run/box/empty")
endfunction()

# tv_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS dir): a libFuzzer target, built only with TV_FUZZ.
function(tv_fuzzer name)
  if(NOT TV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.list "${name} ${F_CORPUS}\n")
endfunction()

# tv_add_subdirs(): add every subfolder of the current folder that has a CMakeLists.txt,
# so a new component joins the build by being there.
function(tv_add_subdirs)
  file(GLOB subs CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d IN LISTS subs)
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
