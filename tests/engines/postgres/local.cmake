# Stand-in tools (built in tests/engines/mysql) record exact command lines.
add_dependencies(${_exe} fake_engine_tool)
target_compile_definitions(${_exe} PRIVATE FAKE_TOOL="$<TARGET_FILE:fake_engine_tool>")
# The real-server tests install the local engine distribution's archives.
set(_test_properties FIXTURES_REQUIRED enginedist)
