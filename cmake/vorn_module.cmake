# vorn_module(NAME <name> DIR <src dir> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One static library from every .cpp in DIR (not recursive), and, when tests are on,
# one GoogleTest executable <name>_tests from tests/<DIR without src/>/*_test.cpp.
# Globbing keeps each folder self-contained: adding a file needs no CMake edit.
function(vorn_module)
  cmake_parse_arguments(M "" "NAME;DIR" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${M_DIR}/*.cpp)
  # main.cpp holds an entry point; it goes into the executable, not the library.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${M_NAME} STATIC ${sources})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()

  if(VORN_TESTS)
    string(REGEX REPLACE "^src/" "tests/" test_dir ${M_DIR})
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${test_dir}/*_test.cpp)
    if(tests)
      add_executable(${M_NAME}_tests ${tests})
      target_include_directories(${M_NAME}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${M_NAME}_tests PRIVATE
        VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${M_NAME}_tests
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
