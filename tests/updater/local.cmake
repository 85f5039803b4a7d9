# The real application updating itself: a second build of the program that
# reports a higher version, a driver that runs the application object's update
# methods, and the test that ties them together under Xvfb.

# The next version: one major release above the project file's.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/project.json)
file(READ ${CMAKE_SOURCE_DIR}/project.json _project)
string(JSON _current_version GET "${_project}" info productVersion)
string(REGEX MATCH "^[vV]*([0-9]+)" _major "${_current_version}")
math(EXPR _next_major "${CMAKE_MATCH_1} + 1")
set(_next_version "${_next_major}.0.0")
string(JSON _project SET "${_project}" info productVersion "\"${_next_version}\"")
set(_next_dir ${CMAKE_BINARY_DIR}/next-version)
file(CONFIGURE OUTPUT ${_next_dir}/project.json CONTENT "${_project}\n" @ONLY)

# The same entry and libraries as `velmora`, with that project file embedded
# under the symbol the core reads. The linker meets this definition before the
# core's archive, so the archive's own copy is never pulled in; the shipped
# program is untouched. Named `velmora` in a folder of its own, as packaged.
add_executable(velmora_next ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
velmora_embed(TARGET velmora_next SYMBOL velmora_project_json FILE ${_next_dir}/project.json)
target_link_libraries(velmora_next PRIVATE velmora_shell velmora_tray)
set_target_properties(velmora_next PROPERTIES OUTPUT_NAME velmora
                      RUNTIME_OUTPUT_DIRECTORY ${_next_dir})

add_executable(app_update_driver ${CMAKE_CURRENT_LIST_DIR}/app_update_driver.cpp)
target_link_libraries(app_update_driver PRIVATE velmora_core)

add_executable(updater_app_e2e ${CMAKE_CURRENT_LIST_DIR}/app_update_e2e.cpp)
target_link_libraries(updater_app_e2e PRIVATE velmora_test_support GTest::gtest_main)
add_dependencies(updater_app_e2e velmora velmora_next app_update_driver)
target_compile_definitions(updater_app_e2e PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELMORA_APP_EXE="$<TARGET_FILE:velmora>"
    VELMORA_NEXT_EXE="$<TARGET_FILE:velmora_next>"
    VELMORA_UPDATE_DRIVER="$<TARGET_FILE:app_update_driver>"
    VELMORA_CURRENT_VERSION="${_current_version}"
    VELMORA_NEXT_VERSION="${_next_version}")
add_test(NAME updater_app_e2e
         COMMAND xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp"
                 dbus-run-session -- $<TARGET_FILE:updater_app_e2e>)
set_tests_properties(updater_app_e2e PROPERTIES TIMEOUT 120 LABELS updater
    ENVIRONMENT "NO_AT_BRIDGE=1;VELMORA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")

# The program the detached-spawn test starts: it tells when its main runs.
add_executable(updater_ready_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/ready_helper.cpp)
add_dependencies(${_exe} updater_ready_helper)
target_compile_definitions(${_exe} PRIVATE
    VELMORA_READY_HELPER="$<TARGET_FILE:updater_ready_helper>")
