# The serial link, tested on real pseudo-terminals.
qv_add_test(serial_test SOURCES serial_test.cpp serial_termios2.cpp LIBS qv_serial GTest::gmock)
# When a piece is handed on: the rule, then on pseudo-terminals against the simulated device.
qv_add_test(serial_answer_test SOURCES serial_answer_test.cpp LIBS qv_session qv_sim)
target_include_directories(serial_answer_test PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
# Whether a file is opened for a while: for scripts/test-windows, which watches a COM port's
# pseudo-terminal while the flasher under wine waits for devices.
add_executable(qv-open-watch open_watch_main.cpp)
target_include_directories(qv-open-watch PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(qv-open-watch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
