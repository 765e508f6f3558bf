add_executable(bench_vcard ${CMAKE_CURRENT_LIST_DIR}/vcard.cpp)
target_link_libraries(bench_vcard PRIVATE morvane_dbtool)
add_test(NAME bench.vcard COMMAND bench_vcard)
set_tests_properties(bench.vcard PROPERTIES LABELS bench RUN_SERIAL TRUE TIMEOUT 600)
