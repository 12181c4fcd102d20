# Shared compile settings and helpers for every target of the project.

set(TOVI_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(TOVI_WERROR)
  list(APPEND TOVI_WARNINGS -Werror)
endif()

add_library(tovi_flags INTERFACE)
target_compile_options(tovi_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${TOVI_WARNINGS}>)
target_include_directories(tovi_flags INTERFACE ${PROJECT_SOURCE_DIR})
if(WIN32)
  # Unicode, Vista and later, no min/max macros.
  target_compile_definitions(tovi_flags INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0600 WINVER=0x0600 _WIN32_IE=0x0700 NTDDI_VERSION=0x06000000)
  # Static runtime: the exe needs no DLL beyond Windows' own.
  target_link_options(tovi_flags INTERFACE -static -static-libgcc -static-libstdc++)
  # Sections aligned in the file as in memory: a loader can map them
  # straight from the file instead of reading each one in (Wine does so).
  target_link_options(tovi_flags INTERFACE -Wl,--file-alignment=4096)
  # Programs whose entry is wmain or wWinMain.
  add_library(tovi_wide_entry INTERFACE)
  target_link_options(tovi_wide_entry INTERFACE -municode)
endif()

if(TOVI_SANITIZE)
  target_compile_options(tovi_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tovi_flags INTERFACE -fsanitize=address,undefined)
endif()

# The i686 build runs under emulation, slowly: it builds and runs only the
# chosen tests of its own lane (cmake/Wine32.cmake), the rest only when asked.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TOVI_RUN_TESTS OFF)
else()
  set(TOVI_RUN_TESTS ON)
endif()

# tovi_test(NAME SOURCES... [LIBS libs...] [TIMEOUT seconds])
# A GoogleTest program registered as one ctest test. Windows test programs run
# under the emulator inside the throwaway prefix, with its Xvfb display.
function(tovi_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE tovi_flags ${T_LIBS} gtest gtest_main)
  if(WIN32)
    target_link_libraries(${name} PRIVATE tovi_manifest)
  endif()
  if(NOT TOVI_RUN_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(WIN32)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS wine)
  else()
    set_tests_properties(${name} PROPERTIES LABELS native)
  endif()
endfunction()
