# The 32-bit lane's environment (scripts/wine32-env.sh), for the tests that
# the folders register in it; its list of tests is in cmake/Wine32.cmake.
set(TOVI_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(TOVI_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine32-run.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR bash;${TOVI_WINE_RUN};${TOVI_WINE_DIR})
set(TOVI_WINE_FIXTURE wine32)

add_test(NAME wine32_env_start COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32-env.sh start ${TOVI_WINE_DIR})
set_tests_properties(wine32_env_start PROPERTIES FIXTURES_SETUP wine32 TIMEOUT 400 LABELS wine32)
add_test(NAME wine32_env_stop COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32-env.sh stop ${TOVI_WINE_DIR})
set_tests_properties(wine32_env_stop PROPERTIES FIXTURES_CLEANUP wine32 TIMEOUT 60 LABELS wine32)
