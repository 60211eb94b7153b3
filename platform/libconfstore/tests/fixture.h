// A private directory with a config.xml for each test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// Owns one directory, made by the constructor and removed with its contents by the destructor, so
// paths handed out are good only while the object lives.
class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/confstore.XXXXXX";
        char buf[4096];
        // mkdtemp replaces the XXXXXX in place, so it needs a writable copy; buf then holds the
        // real name.
        templ.copy(buf, templ.size());
        buf[templ.size()] = '\0';
        if (mkdtemp(buf) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = buf;
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const
    {
        // Replaces an existing file. The stream is closed on return, so the caller can read the
        // file at once.
        std::ofstream out(file(name), std::ios::binary);
        out << text;
        return file(name);
    }
    // A file that can't be opened gives "", just like an empty one.
    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
};
