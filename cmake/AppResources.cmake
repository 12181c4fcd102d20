# What Windows shows of the installer's exe: the version resource and the
# icon. The version is the project's (project(... VERSION) in CMakeLists.txt):
# the file properties, the program (tovi/version.h) and the README take it
# from there.
set(TOVI_PRODUCT_NAME "企业浏览器")
# The file description is the window and application title.
set(TOVI_FILE_DESCRIPTION "企业浏览器安装升级")
set(TOVI_COMPANY_NAME "澄远软件")
set(TOVI_COPYRIGHT "© 2026 澄远软件 版权所有")

set(TOVI_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/app/res/version.h.in ${TOVI_GENERATED_DIR}/tovi/version.h @ONLY)
target_include_directories(tovi_flags INTERFACE ${TOVI_GENERATED_DIR})

if(NOT WIN32)
  return()
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(res ${PROJECT_SOURCE_DIR}/app/res)
set(TOVI_ICON ${TOVI_GENERATED_DIR}/tovisetup.ico)
add_custom_command(OUTPUT ${TOVI_ICON}
  COMMAND ${Python3_EXECUTABLE} ${res}/icon.py ${TOVI_ICON}
  DEPENDS ${res}/icon.py ${res}/logo.py VERBATIM)
set_source_files_properties(${res}/icon.rc PROPERTIES OBJECT_DEPENDS ${TOVI_ICON})
set_source_files_properties(${res}/version.rc PROPERTIES OBJECT_DEPENDS ${TOVI_GENERATED_DIR}/tovi/version.h)
# Linked into the shipped exe only: test programs keep Wine's default icon.
add_library(tovi_app_resources OBJECT ${res}/version.rc ${res}/icon.rc)
target_include_directories(tovi_app_resources PRIVATE ${TOVI_GENERATED_DIR})

# tovi_resources_test(TARGET): the exe's version resource and icon read back
# and compared with the settings above and the logo.
function(tovi_resources_test target)
  add_test(NAME ${target}_resources
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-resources.py $<TARGET_FILE:${target}>
                   --version ${PROJECT_VERSION} --product ${TOVI_PRODUCT_NAME}
                   --description ${TOVI_FILE_DESCRIPTION} --company ${TOVI_COMPANY_NAME}
                   --copyright ${TOVI_COPYRIGHT} --original-name $<TARGET_FILE_NAME:${target}>
                   --logo ${res}/logo.py --readme ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs)
  set_tests_properties(${target}_resources PROPERTIES LABELS resources)
endfunction()
