# What the history of the texts costs a store in place, against the same stores without it.
morvane_add_qtest(NAME bench.history TARGET bench_history
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/history.cpp LIBS morvane_history morvane_data
    LABELS bench RUN_SERIAL TIMEOUT 600)
