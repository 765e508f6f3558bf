add_executable(bench_recordset ${CMAKE_CURRENT_LIST_DIR}/recordset.cpp)
target_link_libraries(bench_recordset PRIVATE morvane_data)
add_test(NAME bench.recordset COMMAND bench_recordset)
set_tests_properties(bench.recordset PROPERTIES LABELS bench RUN_SERIAL TRUE TIMEOUT 600)
