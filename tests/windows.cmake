# The Windows programs' own tests, run under wine: the serial backend's settings and rules.
qv_add_test(serial_win32_test SOURCES serial_win32_test.cpp LIBS qv_serial)
target_include_directories(serial_win32_test PRIVATE ${PROJECT_SOURCE_DIR})

