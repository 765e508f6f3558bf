add_executable(bench_sync ${CMAKE_CURRENT_LIST_DIR}/sync.cpp)
target_link_libraries(bench_sync PRIVATE morvane_sync Qt6::Network Qt6::Test)
# 10,000 persons by hand (bench_sync 10000); CTest runs 1,000, since a real Radicale takes each
# new item in a time that grows with the address book.
add_test(NAME bench.sync COMMAND bench_sync 1000)
set_tests_properties(bench.sync PROPERTIES LABELS bench RUN_SERIAL TRUE TIMEOUT 900)
