# The version of project(VERSION) and the git commit known at configure time,
# as build/generated/kavix_version.h for --version and the build metrics.
# A commit made after configuring shows only once CMake runs again.
include_guard(GLOBAL)
set(KAVIX_GIT_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE KAVIX_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE kavix_git_result ERROR_QUIET)
  if(NOT kavix_git_result EQUAL 0)
    set(KAVIX_GIT_COMMIT "")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavix_version.h.in ${PROJECT_BINARY_DIR}/generated/kavix_version.h @ONLY)
add_library(kavix_version INTERFACE)
target_include_directories(kavix_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
