// quorvalinda-bootloader: the window that writes a device's firmware through its boot loader.
#include "app/program.h"

int main(int argc, char** argv) {
    return qv::runProgram(argc, argv);
}
