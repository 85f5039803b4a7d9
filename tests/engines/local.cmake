# The process tests start a small helper program of their own.
add_executable(engines_process_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/process_helper.cpp)
add_dependencies(${_exe} engines_process_helper)
target_compile_definitions(${_exe} PRIVATE
    VELMORA_PROCESS_HELPER="$<TARGET_FILE:engines_process_helper>")
# The adapter tests common to several engines run the stand-in tools built in
# tests/engines/mysql.
add_dependencies(${_exe} fake_engine_tool)
target_compile_definitions(${_exe} PRIVATE FAKE_TOOL="$<TARGET_FILE:fake_engine_tool>")
