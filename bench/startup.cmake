# Start-up of the real program against a bare Qt window, in an X session of the tests' own:
# tests/support/xsession.py starts it as it starts the real-window tests' (openbox counted as
# started once it runs the command of its --startup option) and runs the benchmark in it.
add_executable(bench_bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
target_link_libraries(bench_bare_window PRIVATE Qt6::Widgets Qt6::Sql)

add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(bench_startup PRIVATE Qt6::Sql PkgConfig::XCB)
# The schema's text alone, for the files it makes: the program it measures is another process.
target_include_directories(bench_startup PRIVATE ${PROJECT_SOURCE_DIR})
morvane_add_script_test(NAME bench.startup
    SCRIPT ${PROJECT_SOURCE_DIR}/tests/support/xsession.py
    ARGS $<TARGET_FILE:bench_startup> $<TARGET_FILE:morvane> $<TARGET_FILE:bench_bare_window>
    LABELS bench RUN_SERIAL TIMEOUT 1800)
