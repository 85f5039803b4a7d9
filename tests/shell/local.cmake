# The GTK-free parts of the shell and the embedded tray icon, unit-tested in shell_test.
target_link_libraries(${_exe} PRIVATE velmora_shell_support velmora_frontend_assets velmora_tray)
# The application itself, started by the entry test.
add_dependencies(${_exe} velmora)
target_compile_definitions(${_exe} PRIVATE VELMORA_APP_BINARY="$<TARGET_FILE:velmora>")

# The real window under Xvfb, driven by a test build of the shell.
add_executable(shell_window_driver ${CMAKE_CURRENT_LIST_DIR}/window_driver.cpp)
target_link_libraries(shell_window_driver PRIVATE velmora_shell)
add_test(NAME shell_window
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_check.sh
                 $<TARGET_FILE:shell_window_driver> ${CMAKE_CURRENT_LIST_DIR}/window_page.js
                 ${CMAKE_BINARY_DIR}/artifacts)
set_tests_properties(shell_window PROPERTIES TIMEOUT 180 LABELS shell)

# The status-bar item in a real session: Xvfb, a private D-Bus session, and
# python3-dbusmock standing in for the tray host and the notification server.
add_executable(shell_tray_driver ${CMAKE_CURRENT_LIST_DIR}/tray_driver.cpp)
target_link_libraries(shell_tray_driver PRIVATE velmora_tray velmora_core)
add_test(NAME shell_tray_session
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tray_session_check.sh
                 $<TARGET_FILE:shell_tray_driver> ${CMAKE_SOURCE_DIR}/src/shell/tray_icon.png)
set_tests_properties(shell_tray_session PROPERTIES TIMEOUT 240 LABELS shell)

# The real application in a real session: the status-bar menu drives real
# instances (created beforehand by a helper that also serves the local engine
# distribution), the close button hides the window with its one-time hint,
# and the confirmed quit stops every engine with the data kept.
add_executable(shell_tray_app_prep ${CMAKE_CURRENT_LIST_DIR}/tray_app_prep.cpp)
target_link_libraries(shell_tray_app_prep PRIVATE velmora_core velmora_test_support)
add_test(NAME shell_tray_app
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tray_app_check.sh
                 $<TARGET_FILE:velmora> $<TARGET_FILE:shell_tray_app_prep>)
set_tests_properties(shell_tray_app PROPERTIES
    TIMEOUT 150 LABELS shell FIXTURES_REQUIRED enginedist)

# A GTK module that uses the real application's window from inside its page,
# loaded into `velmora` through GTK_MODULES: the check of tools/run.sh as root
# (run_root_check.sh, run by tools/test.sh as root) drives the app with it.
pkg_check_modules(RUN_PROBE REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_library(velmora_run_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/run_probe.cpp)
target_link_libraries(velmora_run_probe PRIVATE PkgConfig::RUN_PROBE)
set_target_properties(velmora_run_probe PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/shell)
velmora_embed(TARGET velmora_run_probe SYMBOL velmora_run_probe_page
              FILE ${CMAKE_CURRENT_LIST_DIR}/run_probe_page.js)

# Two real applications on one data folder, each on a D-Bus session of its own.
add_test(NAME shell_data_lock
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/data_lock_check.sh $<TARGET_FILE:velmora>)
set_tests_properties(shell_data_lock PROPERTIES TIMEOUT 180 LABELS shell)
