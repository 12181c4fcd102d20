# Windows test programs run under Wine in a prefix made for each test run.
set(TOVI_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(TOVI_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR bash;${TOVI_WINE_RUN};${TOVI_WINE_DIR})
# The fixture a test of this lane requires.
set(TOVI_WINE_FIXTURE wine)

add_test(NAME wine_env_start COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-env.sh start ${TOVI_WINE_DIR})
set_tests_properties(wine_env_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120 LABELS wine)
add_test(NAME wine_env_stop COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-env.sh stop ${TOVI_WINE_DIR})
set_tests_properties(wine_env_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60 LABELS wine)
