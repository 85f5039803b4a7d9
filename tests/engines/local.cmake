# The process tests start a small helper program of their own.
add_executable(engines_process_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/process_helper.cpp)
add_dependencies(${_exe} engines_process_helper)
target_compile_definitions(${_exe} PRIVATE
    VELMORA_PROCESS_HELPER="$<TARGET_FILE:engines_process_helper>")
