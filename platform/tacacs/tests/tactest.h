// Test helpers shared by the TACACS+ client's and the port access tests: a scratch
// folder, the TACACS+ test server (tests/tacacs/tacserver.py) on a free loopback
// port for the length of one test, and a capture of the log.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "portlib/log.h"

extern char **environ;

namespace tactest {

// A scratch folder under TMPDIR, removed with its files at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tacplus.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
    }
    ~ScratchDir()
    {
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The repository, from the test's environment or, failing that, from the build.
inline std::string source_dir()
{
    const char *dir = getenv("TV_SOURCE_DIR");
    return dir && *dir ? dir : TACTEST_SOURCE_DIR;
}

class TacServer {
public:
    // ARGS after "serve": --key, --reply, --attr, --fault ...
    explicit TacServer(const std::vector<std::string> &args)
    {
        std::string script = source_dir() + "/tests/tacacs/tacserver.py";
        portfile_ = dir_.path() + "/port";
        log_ = dir_.path() + "/log";
        std::vector<std::string> argv = {"python3", script, "serve", "--port-file", portfile_, "--log", log_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, cargv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 500 && port_ == 0; i++) {
            std::ifstream in(portfile_);
            in >> port_;
            if (port_ == 0)
                usleep(10000);
        }
    }
    ~TacServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // The requests the server decoded, one JSON line each.
    std::string log() const
    {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    ScratchDir dir_;
    std::string portfile_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Captures what the log category writes while it lives. The category is set up
// once per process on standard output at trace level and kept: the log library
// cannot be started again after it has been shut down.
class LogCapture {
public:
    LogCapture()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
        static bool ready = log_setup("tactest", LOG_P_TRACE, LOG_SETUP_STDOUT) == 0;
        (void)ready;
    }
    ~LogCapture()
    {
        text();
        fclose(file_);
        close(saved_);
    }
    // Everything logged so far; restores standard output.
    std::string text()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    int saved_ = -1;
    FILE *file_ = nullptr;
};

} // namespace tactest
