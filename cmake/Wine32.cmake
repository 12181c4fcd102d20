# The 32-bit lane: the shipped build's own code runs under Debian's 32-bit
# Wine (emulated by qemu-i386) in a 64-bit prefix, as on 64-bit Windows; its
# environment is made by cmake/Wine32Env.cmake. Emulation is slow, so only
# the tests where 32-bit code differs run here: calling conventions of
# callbacks and window procedures, the WoW64 view of processes, files and the
# registry, run-time DLL lookups, sizes and offsets past 2 and 4 GiB in
# 32-bit code, threads at once (the extraction's two workers, the agent's
# downloads), and what the shipped exe does for its users.
set(TOVI_WINE32_TESTS
  setup_win_test      # IsWin64 by run-time lookup, processes, privileges, RunElevated
  shortcut_win_test   # the shell link object of the 32-bit COM view
  netlib_win_test     # Winsock, NETAPI32 loaded at run time, registry, version
  base_dll_test       # the safe DLL search
  ui_test             # window procedures and callbacks of the UI library
  zip_rules_test      # percentages of totals past 4 GiB
  updater_rules_test  # package sizes past 4 GiB, resume policy, the agent's queue thread
  updater_ui_figures_test  # sizes, rates and time left of transfers past 4 GiB
)

# tovi_wine32_test(NAME TARGET [ARGS...]): TARGET's exe run in the lane.
function(tovi_wine32_test name target)
  set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL OFF)
  add_test(NAME ${name}
           COMMAND bash ${TOVI_WINE_RUN} ${TOVI_WINE_DIR} $<TARGET_FILE:${target}> ${ARGN}
           WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>)
  # A machine busy with other work slows emulation several times over.
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine32 LABELS wine32 TIMEOUT 600
                       ENVIRONMENT TOVI_WINE_TIMEOUT=580)
endfunction()

# The shipped exe starts, shows its main window and ends when closed.
add_test(NAME tovisetup_starts
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32-starts.sh ${TOVI_WINE_DIR}
                 $<TARGET_FILE:tovisetup> $<TARGET_FILE:tovi-uidriver>)
set_tests_properties(tovisetup_starts PROPERTIES FIXTURES_REQUIRED wine32 LABELS wine32 TIMEOUT 900)
set_target_properties(tovi-uidriver PROPERTIES EXCLUDE_FROM_ALL OFF)
foreach(t IN LISTS TOVI_WINE32_TESTS)
  tovi_wine32_test(${t} ${t})
endforeach()
# The extraction's rules in 32-bit code: entries of nearly 4 GiB against the
# free space, progress inside a large entry, both workers. Left to the 64-bit
# lane: two cases that only stop the workers early, slow when emulated.
tovi_wine32_test(extract_test extract_test --gtest_filter=-*FailureStopsTheOtherWorker*:*ErrorFromHandlerStops*)

# The extraction's two workers on a package of many files, run after run.
add_test(NAME tovi_unpack_workers
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32/unpack_test.sh ${TOVI_WINE_DIR}
                 $<TARGET_FILE:tovi-unpack> ${CMAKE_BINARY_DIR}/unpack-workers)
set_tests_properties(tovi_unpack_workers PROPERTIES FIXTURES_REQUIRED wine32 LABELS wine32 TIMEOUT 900)

if(TOVI_DIST_HOST MATCHES "^localhost:" AND TARGET tovi-fetch)
  # Downloads on the agent's worker thread through drops and resets; a wrong hash.
  add_test(NAME tovi_fetch_faults
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine32/fetch_test.sh ${TOVI_WINE_DIR}
                   $<TARGET_FILE:tovi-fetch> ${TOVI_DIST_DIR} ${TOVI_PUBLISH} ${TOVI_DIST_KEY})
  set_tests_properties(tovi_fetch_faults PROPERTIES FIXTURES_REQUIRED "wine32;dist_server" LABELS wine32 TIMEOUT 900)

  # The installs a user of the shipped exe meets, driven as a person would:
  # by hand with the runtime missing, the browser's automatic upgrade with
  # browsers running, a cancelled download, a refused information file.
  # Their waits, and the installer's own bound, are the 64-bit lane's times
  # ten (TOVI_WAIT_SCALE, from wine32-env.sh); the timeouts fit a cold run on
  # a busy machine.
  add_custom_target(tovi_wine32_e2e ALL)
  add_dependencies(tovi_wine32_e2e tovisetup tovi-uidriver tovi-shot tovi_demo_packages ${TOVI_PUBLISH_TARGET})
  add_test(NAME app_e2e_test
           COMMAND ${CMAKE_COMMAND} -E env TOVI_WINE_ENV=wine32-env.sh
                   bash ${PROJECT_SOURCE_DIR}/app/tests/e2e.sh ${TOVI_WINE_DIR} ${TOVI_DIST_DIR} ${TOVI_PUBLISH}
                   ${TOVI_DIST_KEY} $<TARGET_FILE:tovisetup> $<TARGET_FILE:tovi-uidriver> $<TARGET_FILE:tovi-shot>
                   ${CMAKE_BINARY_DIR}/app/tests/packages ${CMAKE_BINARY_DIR}/app/tests/e2e
                   by_hand_runtime_missing auto_two_browsers_running download_cancelled information_file_refused)
  set_tests_properties(app_e2e_test PROPERTIES FIXTURES_REQUIRED "wine32;dist_server"
                       RESOURCE_LOCK "desktop;c_tovi;dist_app_tovi;tovi_exe" TIMEOUT 3600 LABELS wine32)

  # The shipped exe's Programs and Features entry lands in the 32-bit view,
  # and its kept copy uninstalls.
  add_test(NAME app_admin_e2e_test
           COMMAND ${CMAKE_COMMAND} -E env TOVI_WINE_ENV=wine32-env.sh
                   bash ${PROJECT_SOURCE_DIR}/app/tests/admin_e2e.sh ${TOVI_WINE_DIR} ${TOVI_DIST_DIR} ${TOVI_PUBLISH}
                   ${TOVI_DIST_KEY} $<TARGET_FILE:tovisetup> $<TARGET_FILE:tovi-uidriver> $<TARGET_FILE:tovi-shot>
                   ${CMAKE_BINARY_DIR}/app/tests/packages ${CMAKE_BINARY_DIR}/app/tests/admin-e2e entry_and_uninstall)
  set_tests_properties(app_admin_e2e_test PROPERTIES FIXTURES_REQUIRED "wine32;dist_server"
                       RESOURCE_LOCK "desktop;c_tovi;dist_app_tovi;tovi_exe" TIMEOUT 3600 LABELS wine32)

  # The shipped exe unattended: no window ever, the exit codes and the log.
  add_test(NAME app_silent_test
           COMMAND ${CMAKE_COMMAND} -E env TOVI_WINE_ENV=wine32-env.sh
                   bash ${PROJECT_SOURCE_DIR}/app/tests/e2e.sh ${TOVI_WINE_DIR} ${TOVI_DIST_DIR} ${TOVI_PUBLISH}
                   ${TOVI_DIST_KEY} $<TARGET_FILE:tovisetup> $<TARGET_FILE:tovi-uidriver> $<TARGET_FILE:tovi-shot>
                   ${CMAKE_BINARY_DIR}/app/tests/packages ${CMAKE_BINARY_DIR}/app/tests/silent
                   silent_fresh_install silent_upgrade_browser_running silent_failures)
  set_tests_properties(app_silent_test PROPERTIES FIXTURES_REQUIRED "wine32;dist_server"
                       RESOURCE_LOCK "desktop;c_tovi;dist_app_tovi;tovi_exe" TIMEOUT 3600 LABELS wine32)
endif()
