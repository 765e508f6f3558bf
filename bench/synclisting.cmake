add_executable(bench_synclisting ${CMAKE_CURRENT_LIST_DIR}/synclisting.cpp)
target_link_libraries(bench_synclisting PRIVATE morvane_sync Qt6::Network Qt6::Test)
add_test(NAME bench.synclisting COMMAND bench_synclisting 10000 100000)
set_tests_properties(bench.synclisting PROPERTIES LABELS bench RUN_SERIAL TRUE TIMEOUT 600)
