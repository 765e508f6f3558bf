morvane_add_qtest(NAME bench.lockfreeze TARGET bench_lockfreeze
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/lockfreeze.cpp LIBS morvane_window
    LABELS bench RUN_SERIAL TIMEOUT 120)
