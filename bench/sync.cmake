# 10,000 persons by hand (bench_sync 10000); CTest runs 1,000, since a real Radicale takes each
# new item in a time that grows with the address book.
morvane_add_qtest(NAME bench.sync TARGET bench_sync
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync.cpp LIBS morvane_sync Qt6::Network ARGS 1000
    LABELS bench RUN_SERIAL TIMEOUT 900)
