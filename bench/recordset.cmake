morvane_add_qtest(NAME bench.recordset TARGET bench_recordset
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/recordset.cpp LIBS morvane_data
    LABELS bench RUN_SERIAL TIMEOUT 600)
