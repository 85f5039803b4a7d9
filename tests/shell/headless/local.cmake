# The windowless HTTP shell: a library for the tests in this folder and an
# executable for the browser test against the real backend. Neither is ever
# installed nor linked into the program.
add_library(velmora_http_shell STATIC ${CMAKE_CURRENT_LIST_DIR}/http_shell.cpp)
target_include_directories(velmora_http_shell PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velmora_http_shell PUBLIC
    velmora_shell_support velmora_frontend_assets PkgConfig::HTTPLIB OpenSSL::Crypto)
target_link_libraries(${_exe} PRIVATE velmora_http_shell)

add_executable(velmora_headless_shell ${CMAKE_CURRENT_LIST_DIR}/headless_main.cpp)
target_link_libraries(velmora_headless_shell PRIVATE velmora_http_shell velmora_test_support)
target_compile_definitions(velmora_headless_shell PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(velmora_headless_shell velmora-distserver)

# The front end in Debian's chromium against the real backend and real Redis.
# It needs frontend/node_modules (npm ci) for playwright-core.
find_program(VELMORA_NODE node)
if(VELMORA_NODE)
  add_test(NAME shell_headless_redis
           COMMAND ${VELMORA_NODE} ${CMAKE_CURRENT_LIST_DIR}/redis_e2e.mjs
                   --shell $<TARGET_FILE:velmora_headless_shell>
                   --frontend ${CMAKE_SOURCE_DIR}/frontend
                   --artifacts ${CMAKE_BINARY_DIR}/artifacts)
else()
  add_test(NAME shell_headless_redis
           COMMAND sh -c "echo 'node is not installed: run tools/install-deps.sh' >&2; exit 1")
endif()
set_tests_properties(shell_headless_redis PROPERTIES
    FIXTURES_REQUIRED enginedist TIMEOUT 180 LABELS shell
    ENVIRONMENT "VELMORA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")

# The shell started as a process by this folder's tests.
add_dependencies(${_exe} velmora_headless_shell)
target_compile_definitions(${_exe} PRIVATE
    VELMORA_HEADLESS_SHELL="$<TARGET_FILE:velmora_headless_shell>")
set(_test_properties FIXTURES_REQUIRED enginedist)
