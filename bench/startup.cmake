# Start-up of the real program against a bare Qt window, on a private X server.
add_executable(bench_bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
target_link_libraries(bench_bare_window PRIVATE Qt6::Widgets Qt6::Sql)

add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_include_directories(bench_startup PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_startup PRIVATE Qt6::Sql PkgConfig::XCB)
add_test(NAME bench.startup
    COMMAND bench_startup $<TARGET_FILE:morvane> $<TARGET_FILE:bench_bare_window>)
set_tests_properties(bench.startup PROPERTIES LABELS bench RUN_SERIAL TRUE TIMEOUT 1800)
