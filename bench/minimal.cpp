// A C++ program that only starts and ends: the floor that start-up counts
// are compared with.
int main()
{
    return 0;
}
