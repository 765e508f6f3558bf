# Start-up of the real program against a bare Qt window, on a private X server.
add_executable(bench_bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
target_link_libraries(bench_bare_window PRIVATE Qt6::Widgets Qt6::Sql)

morvane_add_qtest(NAME bench.startup TARGET bench_startup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup.cpp LIBS Qt6::Sql PkgConfig::XCB
    ARGS $<TARGET_FILE:morvane> $<TARGET_FILE:bench_bare_window>
    LABELS bench RUN_SERIAL TIMEOUT 1800)
# The schema's text alone, for the files it makes: the program it measures is another process.
target_include_directories(bench_startup PRIVATE ${PROJECT_SOURCE_DIR})
