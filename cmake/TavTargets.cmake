# Compile settings shared by every target built from our own sources.

add_library(tav_warnings INTERFACE)
target_compile_options(tav_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TAV_WERROR}>:-Werror>)

if(TAV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAV_SANITIZE_THREAD)
  if(TAV_SANITIZE)
    message(FATAL_ERROR "TAV_SANITIZE and TAV_SANITIZE_THREAD cannot be combined")
  endif()
  # -Wno-tsan: our fences order host memory against the card's reads, not
  # one thread against another, so ThreadSanitizer need not model them.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# tav_library(name DIR) builds every .cpp under DIR/src (recursively) into one
# library with DIR/include as its public include directory.
function(tav_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${name} ${sources})
  add_library(tav::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${dir}/include> $<INSTALL_INTERFACE:include>)
  target_link_libraries(${name} PRIVATE tav_warnings)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# tav_test(name SOURCES...) builds one GoogleTest executable and registers its
# cases with CTest. Extra libraries follow LIBS.
function(tav_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TAV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main tav_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# tav_test_dir(name DIR LIBS... [EXCLUDE SUBDIR...]) builds every .cpp under
# DIR, except those under DIR/SUBDIR (test programs of their own), into one
# test executable, when DIR holds any.
function(tav_test_dir name dir)
  cmake_parse_arguments(D "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(sub IN LISTS D_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${dir}/${sub}/")
  endforeach()
  if(sources)
    tav_test(${name} SOURCES ${sources} LIBS ${D_UNPARSED_ARGUMENTS})
  endif()
endfunction()
