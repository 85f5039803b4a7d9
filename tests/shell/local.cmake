# The GTK-free parts of the shell, unit-tested in shell_test.
target_link_libraries(${_exe} PRIVATE velmora_shell_support velmora_frontend_assets)

# The real window under Xvfb, driven by a test build of the shell.
add_executable(shell_window_driver ${CMAKE_CURRENT_LIST_DIR}/window_driver.cpp)
target_link_libraries(shell_window_driver PRIVATE velmora_shell)
add_test(NAME shell_window
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_check.sh
                 $<TARGET_FILE:shell_window_driver> ${CMAKE_CURRENT_LIST_DIR}/window_page.js
                 ${CMAKE_BINARY_DIR}/artifacts)
set_tests_properties(shell_window PROPERTIES TIMEOUT 180 LABELS shell)
