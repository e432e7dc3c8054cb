// A C++ program that merely uses iostreams, compiled like the launcher, for
// comparison of start-up counts.
#include <iostream>

int main()
{
    std::cout << "started\n";
    return 0;
}
