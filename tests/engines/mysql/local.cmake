# The MySQL adapter is tested against stand-in executables built here.
add_executable(fake_engine_tool ${CMAKE_CURRENT_LIST_DIR}/standin/fake_mysql.cpp)
add_dependencies(${_exe} fake_engine_tool)
target_compile_definitions(${_exe} PRIVATE FAKE_TOOL="$<TARGET_FILE:fake_engine_tool>")
