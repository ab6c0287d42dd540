// The one main of every test program. Before any test runs it switches off the second that a failed assertion in the
// code under test would otherwise wait for a debugger, and puts the tests' temporary folders on tmpfs.
#include <gtest/gtest.h>

#include "Debug_Helper/Debug_Helper.h"
#include "test_support.h"

int main(int argc, char **argv) {
    debug_set_attach_wait(false);
    prefer_memory_file_system();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
