# quillvex_module(NAME DEPS...): a static library of every .cpp in the current
# folder, headers beside the sources, included as "<module>/<header>.h".
function(quillvex_module name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(quillvex_${name} STATIC ${srcs})
    target_include_directories(quillvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quillvex_${name} PUBLIC ${ARGN})
  else()
    add_library(quillvex_${name} INTERFACE)
    target_include_directories(quillvex_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quillvex_${name} INTERFACE ${ARGN})
  endif()
endfunction()

# quillvex_tests(NAME LIBS...): one test program of every *_test.cpp in the
# current folder, linked with LIBS, each GoogleTest case registered with CTest.
# Set QUILLVEX_TESTS_NEED_PROGRAM before the call when the tests run the
# built program, and QUILLVEX_TESTS_PROPERTIES to more CTest properties of
# every case (a RESOURCE_LOCK for cases that share a file of the build).
function(quillvex_tests name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_tests PRIVATE ${ARGN} quillvex_testsupport GTest::gmock GTest::gtest_main)
  # Tests that run the built program or the stand-in tools need them built first.
  if(QUILLVEX_TESTS_NEED_PROGRAM)
    add_dependencies(${name}_tests quillvex)
  endif()
  target_compile_definitions(${name}_tests PRIVATE
    QUILLVEX_BIN="$<TARGET_FILE:quillvex>"
    QUILLVEX_TOOLS_DIR="${PROJECT_BINARY_DIR}/tools"
    QUILLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    # A bound on how fast something happens holds for the program as built
    # for use; a sanitizer build runs every process several times slower.
    QUILLVEX_TEST_SLOWDOWN=$<IF:$<BOOL:${QUILLVEX_SANITIZE}>,4,1>)
  gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${QUILLVEX_TESTS_PROPERTIES})
endfunction()
