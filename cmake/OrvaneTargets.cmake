# Warnings as errors on our own code only; third-party headers come in as system includes.
function(orvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  # GCC 12 reports impossible overlaps inside libstdc++'s std::string when optimising (GCC bug
  # 105651); with -Werror that would fail every release build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# A target's sources as one translation unit (ORVANE_UNITY): they share most of their headers and
# templates (Asio, Beast, curl, Qt, GoogleTest), which are then compiled once.
function(orvane_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${ORVANE_UNITY} UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# One static library per package: orvane_package(NAME SOURCES... [DEPS ...])
function(orvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  orvane_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  orvane_warnings(${name})
endfunction()

# The build settings as one small library. The default one, orvane_settings, takes the cache
# variables; a test may make its own with other values and link it instead:
#   orvane_add_settings(NAME MAINLAND_LINE "https://127.0.0.1:4431/v1" ...)
# Values not given fall back to the cache variables.
function(orvane_add_settings name)
  set(keys MAINLAND_LINE INTERNATIONAL_LINE MAINLAND_SITE INTERNATIONAL_SITE TOKEN_PREFIX
           GITHUB_API_HOST GITHUB_DOWNLOAD_HOST GITHUB_OBJECTS_HOST GITHUB_ASSETS_HOST EXTRA_CA_FILE)
  cmake_parse_arguments(S "" "${keys}" "" ${ARGN})
  foreach(key IN LISTS keys)
    if(DEFINED S_${key})
      set(VALUE_${key} "${S_${key}}")
    else()
      set(VALUE_${key} "${ORVANE_${key}}")
    endif()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/src/common/settings.cpp.in ${out} @ONLY)
  add_library(${name} STATIC ${out})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  orvane_warnings(${name})
endfunction()
