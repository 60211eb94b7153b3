// A temporary directory for one test, removed with everything in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

class TestDir {
public:
    TestDir()
    {
        // An unset and an empty TMPDIR both fall back to /tmp.
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnvale-test.XXXXXX";
        path_ = pattern;
        // mkdtemp() writes the final name over the X's, so it needs the string's own buffer. An
        // empty path_ marks failure and keeps the destructor from removing anything.
        if (mkdtemp(&path_[0]) == nullptr)
            path_.clear();
    }
    ~TestDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const
    {
        // The temporary stream closes at the end of this statement, so the file is complete when
        // its path is returned.
        std::ofstream(file(name)) << text;
        return file(name);
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(file(name));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};
