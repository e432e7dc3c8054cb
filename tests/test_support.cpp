// Shared fixtures of the tests.
#include "tests/test_support.h"

#include "platform/testing.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void clear_drive_environment()
{
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string name = std::string("DOS_DRIVE_") + letter;
        unsetenv(name.c_str());
    }
    unsetenv("DOS_PATH");
}

}  // namespace

DosTree::DosTree()
{
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        old_cwd_ = cwd;
    char pattern[] = "/tmp/treld-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
    make_dir(host("c"));
    make_dir(host("c/work"));
    make_dir(host("d"));
    clear_drive_environment();
    setenv("DOS_DRIVE_C", host("c").c_str(), 1);
    setenv("DOS_DRIVE_D", host("d").c_str(), 1);
    if (chdir(host("c/work").c_str()) != 0)
        throw std::runtime_error("chdir failed");
    restart();
}

DosTree::~DosTree()
{
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0)
        std::perror("chdir");
    std::string command = "chmod -R u+w '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
    if (std::system(command.c_str()) != 0)
        std::perror("rm");
    clear_drive_environment();
}

std::string DosTree::host(const std::string& relative) const
{
    return root + "/" + relative;
}

void DosTree::map_drive(char letter, const std::string& host_dir)
{
    std::string name = std::string("DOS_DRIVE_") + letter;
    if (host_dir.empty())
        unsetenv(name.c_str());
    else
        setenv(name.c_str(), host_dir.c_str(), 1);
    restart();
}

void DosTree::restart()
{
    if (test_platform_begin() != 0)
        throw std::runtime_error("test_platform_begin failed");
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void make_dir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir failed: " + path);
}
