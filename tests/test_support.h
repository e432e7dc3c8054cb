// Shared fixtures of the tests: real temporary directories mapped as DOS
// drives, and small file helpers.
#pragma once

#include <string>

// A fresh temporary directory tree for one test. Drive C: maps to
// <root>/c and D: to <root>/d (both made); the process's current directory
// is <root>/c/work. Other drives are unset. The platform is begun with the
// in-memory console.
class DosTree {
public:
    DosTree();
    ~DosTree();
    DosTree(const DosTree&) = delete;
    DosTree& operator=(const DosTree&) = delete;

    // Host path of `relative` below the tree's root ("c/work/treld.def").
    std::string host(const std::string& relative) const;
    // Maps drive `letter` to `host_dir` (empty: unmaps it) and begins the
    // platform again so that the change is seen.
    void map_drive(char letter, const std::string& host_dir);
    // Begins the platform again (after a change of environment or directory).
    void restart();

    std::string root;
private:
    std::string old_cwd_;
};

// Whole-file helpers on host paths; read_file gives "<missing>" when the file
// cannot be opened.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void make_dir(const std::string& path);
