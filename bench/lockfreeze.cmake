add_executable(bench_lockfreeze ${CMAKE_CURRENT_LIST_DIR}/lockfreeze.cpp)
target_link_libraries(bench_lockfreeze PRIVATE morvane_data)
add_test(NAME bench.lockfreeze COMMAND bench_lockfreeze)
set_tests_properties(bench.lockfreeze PROPERTIES LABELS bench RUN_SERIAL TRUE TIMEOUT 120)
