# The serial link, tested on real pseudo-terminals.
qv_add_test(serial_test SOURCES serial_test.cpp serial_termios2.cpp LIBS qv_serial)
