# The 32-bit lane: the shipped build's own code runs under Debian's 32-bit
# Wine (emulated by qemu-i386) in a 64-bit prefix, as on 64-bit Windows.
# Emulation is slow, so only the tests where 32-bit code differs run here:
# calling conventions of callbacks and window procedures, the WoW64 view of
# processes, files and the registry, run-time DLL lookups. Not here: programs
# that run threads at once (the extraction's workers, downloads): they crash
# the emulated 32-bit Wine (qemu-user 7.2) within a second.
set(TOVI_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(TOVI_WINE32_TESTS
  setup_win_test      # IsWin64 by run-time lookup, processes, privileges, RunElevated
  shortcut_win_test   # the shell link object of the 32-bit COM view
  netlib_win_test     # Winsock, NETAPI32 loaded at run time, registry, version
  base_dll_test       # the safe DLL search
  ui_test             # window procedures and callbacks of the UI library
)

add_test(NAME wine32_env_start COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32-env.sh start ${TOVI_WINE_DIR})
set_tests_properties(wine32_env_start PROPERTIES FIXTURES_SETUP wine32 TIMEOUT 180 LABELS wine32)
add_test(NAME wine32_env_stop COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32-env.sh stop ${TOVI_WINE_DIR})
set_tests_properties(wine32_env_stop PROPERTIES FIXTURES_CLEANUP wine32 TIMEOUT 60 LABELS wine32)

# tovi_wine32_test(NAME TARGET [ARGS...]): TARGET's exe run in the lane.
function(tovi_wine32_test name target)
  set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL OFF)
  add_test(NAME ${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32-run.sh ${TOVI_WINE_DIR} $<TARGET_FILE:${target}> ${ARGN}
           WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine32 LABELS wine32 TIMEOUT 300)
endfunction()

# The shipped exe starts, shows its main window and ends when closed.
add_test(NAME tovisetup_starts
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32-starts.sh ${TOVI_WINE_DIR}
                 $<TARGET_FILE:tovisetup> $<TARGET_FILE:tovi-uidriver>)
set_tests_properties(tovisetup_starts PROPERTIES FIXTURES_REQUIRED wine32 LABELS wine32 TIMEOUT 200)
set_target_properties(tovi-uidriver PROPERTIES EXCLUDE_FROM_ALL OFF)
foreach(t IN LISTS TOVI_WINE32_TESTS)
  tovi_wine32_test(${t} ${t})
endforeach()
