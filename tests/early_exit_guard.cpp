// Makes a test that ends the test process early fail, loudly. The system
// ends its process with _exit (through dos_exit), which would skip every
// check after it and leave status 0, as if the test and all after it had
// passed. unit_tests is linked with --wrap=_exit, so that each call of _exit
// comes here first: one made by the test process itself while a test runs
// ends it with status 1 and names the test. The children that tests fork
// end as they will.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

const pid_t test_process = getpid();

}  // namespace

extern "C" [[noreturn]] void __real__exit(int status);

extern "C" [[noreturn]] void __wrap__exit(int status)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (getpid() == test_process && test != nullptr) {
        std::fprintf(stderr, "[  FAILED  ] %s.%s ended the test process (status %d)\n",
                     test->test_suite_name(), test->name(), status);
        std::fflush(stderr);
        __real__exit(1);
    }
    __real__exit(status);
}
